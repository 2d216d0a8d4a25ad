#include "platform/registry.h"

#include <algorithm>

#include "platform/case_fold.h"
#include "platform/utf.h"

// Values, hives and the key handle; the text form is in registry_text.cpp,
// the file store in registry_file_store.cpp.

namespace qv::platform {

namespace {

constexpr uint32_t kErrorInvalidParameterValue = 87;

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

// ---------------------------------------------------------------------------

RegValueChange RegValueChange::Set(std::u16string_view name, RegType type, std::vector<uint8_t> data) {
  RegValueChange change;
  change.name = std::u16string(name);
  change.type = type;
  change.data = std::move(data);
  return change;
}

RegValueChange RegValueChange::String(std::u16string_view name, std::u16string_view text, RegType type) {
  return Set(name, type, StringToRegData(text));
}

RegValueChange RegValueChange::Dword(std::u16string_view name, uint32_t value) {
  return Set(name, REG_DWORD, DwordToRegData(value));
}

RegValueChange RegValueChange::Delete(std::u16string_view name) {
  RegValueChange change;
  change.name = std::u16string(name);
  change.remove = true;
  return change;
}

std::vector<uint8_t> StringToRegData(std::u16string_view text) {
  std::vector<uint8_t> data;
  data.reserve(text.size() * 2 + 2);
  for (char16_t c : text) {
    data.push_back(static_cast<uint8_t>(c & 0xFF));
    data.push_back(static_cast<uint8_t>(c >> 8));
  }
  data.push_back(0);
  data.push_back(0);
  return data;
}

bool RegDataToString(std::span<const uint8_t> data, std::u16string* text) {
  text->clear();
  if (data.size() % 2 != 0) return false;
  for (size_t i = 0; i < data.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
    if (c == 0) break;
    *text += c;
  }
  return true;
}

std::vector<uint8_t> DwordToRegData(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 24)};
}

const RegValue* RegKeyData::FindValue(std::u16string_view name) const {
  for (const RegValue& value : values) {
    if (EqualsRegistryNoCase(value.name, name)) return &value;
  }
  return nullptr;
}

RegValue* RegKeyData::FindValue(std::u16string_view name) {
  return const_cast<RegValue*>(static_cast<const RegKeyData*>(this)->FindValue(name));
}

const RegKeyData* RegistryHive::FindKey(std::u16string_view path) const {
  auto it = keys_.find(FoldRegistry(path));
  return it == keys_.end() ? nullptr : &it->second;
}

RegKeyData* RegistryHive::FindKey(std::u16string_view path) {
  auto it = keys_.find(FoldRegistry(path));
  return it == keys_.end() ? nullptr : &it->second;
}

bool RegistryHive::KeyExists(std::u16string_view path) const { return FindKey(path) != nullptr; }

RegKeyData& RegistryHive::CreateKey(std::u16string_view path) {
  // Parents first, each keeping the case it was first written with.
  RegKeyData* key = nullptr;
  size_t end = 0;
  while (end != std::u16string_view::npos) {
    end = path.find(u'\\', end == 0 ? 0 : end + 1);
    const std::u16string_view prefix = path.substr(0, end);
    auto [it, inserted] = keys_.try_emplace(FoldRegistry(prefix));
    if (inserted) it->second.path = std::u16string(prefix);
    key = &it->second;
  }
  return *key;
}

bool IsValidKeyPath(std::u16string_view path) {
  if (path.empty() || path.front() == u'\\' || path.back() == u'\\') return false;
  for (size_t i = 0; i < path.size(); ++i) {
    const char16_t c = path[i];
    if (c < 0x20 || c == 0x7F) return false;
    if (c == u'\\' && path[i + 1] == u'\\') return false;
    if (IsHighSurrogate(c)) {
      if (i + 1 >= path.size() || !IsLowSurrogate(path[i + 1])) return false;
      ++i;
    } else if (IsLowSurrogate(c)) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------

RegistryKey::~RegistryKey() = default;

uint32_t RegistryKey::Open(std::u16string_view keyPath, RegAccess access) {
  Close();
  if (!IsValidKeyPath(keyPath)) return kErrorBadPathname;
  RegistryStore* store = store_;
  std::shared_ptr<const RegistryHive> hive;
  message_.clear();
  const uint32_t rc = store->Read(&hive, &message_);
  if (rc != kErrorSuccess) return rc;
  const RegKeyData* key = hive->FindKey(keyPath);
  if (key == nullptr) return kErrorFileNotFound;
  if (access == RegAccess::kFull && !store->IsWritable()) return kErrorAccessDenied;
  path_ = key->path;
  open_ = true;
  writable_ = access == RegAccess::kFull;
  return kErrorSuccess;
}

uint32_t RegistryKey::Create(std::u16string_view keyPath) {
  Close();
  if (!IsValidKeyPath(keyPath)) return kErrorBadPathname;
  RegistryStore* store = store_;
  if (!store->IsWritable()) return kErrorAccessDenied;
  std::u16string path;
  message_.clear();
  const uint32_t rc = store->Update(
      [&](RegistryHive& hive) {
        path = hive.CreateKey(keyPath).path;
        return kErrorSuccess;
      },
      &message_);
  if (rc != kErrorSuccess) return rc;
  path_ = std::move(path);
  open_ = true;
  writable_ = true;
  return kErrorSuccess;
}

void RegistryKey::Close() {
  path_.clear();
  open_ = false;
  writable_ = false;
}

uint32_t RegistryKey::Snapshot(std::shared_ptr<const RegistryHive>* hive) const {
  if (!open_) return kErrorInvalidHandle;
  message_.clear();
  return store_->Read(hive, &message_);
}

uint32_t RegistryKey::QueryValue(std::u16string_view name, RegType* type, std::vector<uint8_t>* data) const {
  std::shared_ptr<const RegistryHive> hive;
  const uint32_t rc = Snapshot(&hive);
  if (rc != kErrorSuccess) return rc;
  const RegKeyData* key = hive->FindKey(path_);
  const RegValue* value = key != nullptr ? key->FindValue(name) : nullptr;
  if (value == nullptr) return kErrorFileNotFound;
  if (type != nullptr) *type = value->type;
  if (data != nullptr) *data = value->data;
  return kErrorSuccess;
}

uint32_t RegistryKey::QueryValueBuffer(std::u16string_view name, RegType* type, uint8_t* buffer,
                                       uint32_t* size) const {
  std::vector<uint8_t> data;
  const uint32_t rc = QueryValue(name, type, &data);
  if (rc != kErrorSuccess) return rc;
  if (size == nullptr) return buffer == nullptr ? kErrorSuccess : kErrorInvalidParameterValue;
  const uint32_t needed = static_cast<uint32_t>(data.size());
  if (buffer == nullptr) {
    *size = needed;
    return kErrorSuccess;
  }
  if (*size < needed) {
    *size = needed;
    return kErrorMoreData;
  }
  std::copy(data.begin(), data.end(), buffer);
  *size = needed;
  return kErrorSuccess;
}

uint32_t RegistryKey::QueryString(std::u16string_view name, std::u16string* text, RegType* type) const {
  RegType actual = REG_NONE;
  std::vector<uint8_t> data;
  const uint32_t rc = QueryValue(name, &actual, &data);
  if (rc != kErrorSuccess) return rc;
  if (actual != REG_SZ && actual != REG_EXPAND_SZ) return kErrorInvalidData;
  std::u16string result;
  if (!RegDataToString(data, &result)) return kErrorInvalidData;
  if (type != nullptr) *type = actual;
  if (text != nullptr) *text = std::move(result);
  return kErrorSuccess;
}

uint32_t RegistryKey::QueryDword(std::u16string_view name, uint32_t* value) const {
  RegType type = REG_NONE;
  std::vector<uint8_t> data;
  const uint32_t rc = QueryValue(name, &type, &data);
  if (rc != kErrorSuccess) return rc;
  if (type != REG_DWORD || data.size() != 4) return kErrorInvalidData;
  if (value != nullptr) {
    *value = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
             static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
  }
  return kErrorSuccess;
}

uint32_t RegistryKey::ListValues(std::vector<RegValue>* values) const {
  std::shared_ptr<const RegistryHive> hive;
  const uint32_t rc = Snapshot(&hive);
  if (rc != kErrorSuccess) return rc;
  const RegKeyData* key = hive->FindKey(path_);
  if (values != nullptr) {
    if (key != nullptr) {
      *values = key->values;
    } else {
      values->clear();
    }
  }
  return kErrorSuccess;
}

uint32_t RegistryKey::Edit(const std::function<uint32_t(RegKeyData&)>& edit) {
  if (!open_) return kErrorInvalidHandle;
  if (!writable_) return kErrorAccessDenied;
  message_.clear();
  return store_->Update([&](RegistryHive& hive) { return edit(hive.CreateKey(path_)); }, &message_);
}

uint32_t RegistryKey::SetValue(std::u16string_view name, RegType type, std::span<const uint8_t> data) {
  const RegValueChange change = RegValueChange::Set(name, type, std::vector<uint8_t>(data.begin(), data.end()));
  return SetValues(std::span<const RegValueChange>(&change, 1));
}

uint32_t RegistryKey::SetString(std::u16string_view name, std::u16string_view text, RegType type) {
  const RegValueChange change = RegValueChange::String(name, text, type);
  return SetValues(std::span<const RegValueChange>(&change, 1));
}

uint32_t RegistryKey::SetDword(std::u16string_view name, uint32_t value) {
  const RegValueChange change = RegValueChange::Dword(name, value);
  return SetValues(std::span<const RegValueChange>(&change, 1));
}

uint32_t RegistryKey::DeleteValue(std::u16string_view name) {
  return Edit([&](RegKeyData& key) {
    auto it = std::find_if(key.values.begin(), key.values.end(),
                           [&](const RegValue& value) { return EqualsRegistryNoCase(value.name, name); });
    if (it == key.values.end()) return kErrorFileNotFound;
    key.values.erase(it);
    return kErrorSuccess;
  });
}

uint32_t RegistryKey::SetValues(std::span<const RegValueChange> changes) {
  return Edit([&](RegKeyData& key) {
    for (const RegValueChange& change : changes) {
      if (change.remove) {
        std::erase_if(key.values,
                      [&](const RegValue& value) { return EqualsRegistryNoCase(value.name, change.name); });
      } else if (RegValue* value = key.FindValue(change.name)) {
        value->type = change.type;
        value->data = change.data;
      } else {
        key.values.push_back(RegValue{change.name, change.type, change.data});
      }
    }
    return kErrorSuccess;
  });
}

}  // namespace qv::platform
