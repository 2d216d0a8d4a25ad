// qvreg: reads and edits the local-machine registry store of the agent.
//
//   qvreg [--root DIR] get KEY NAME
//   qvreg [--root DIR] set KEY NAME DATA [--type REG_SZ|REG_EXPAND_SZ|REG_DWORD|REG_BINARY]
//   qvreg [--root DIR] delete KEY NAME
//   qvreg [--root DIR] list KEY
//
// The store is DIR/etc/quarvelon/registry (DIR from --root, else $QV_ROOT,
// else "/"). Exit status: 0 done, 1 the key or value is missing or the store
// failed, 2 usage error.
#include <CLI/CLI.hpp>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/system_info.h"
#include "platform/utf.h"
#include "qv_version.h"

namespace {

using namespace qv::platform;

// Returned from main through CommandError; success is 0.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// CLI11 fills these during parse, and each subcommand reads only the fields its own arguments set;
// type stays REG_SZ unless --type is given.
struct Options {
  std::string root;
  std::string key;
  std::string name;
  std::string data;
  std::string type = "REG_SZ";
};

// A failure the command reports on stderr with its exit status.
struct CommandError {
  // The exit status main returns for this failure, kExitFailure or kExitUsage.
  int status;
  std::string message;
};

// Prefers the key's own message; otherwise the platform's text for rc, as in "<text> (error 2)".
std::string Describe(uint32_t rc, const RegistryKey& key) {
  if (!key.LastErrorMessage().empty()) return key.LastErrorMessage();
  std::string text = Utf16ToUtf8(SystemErrorText(rc));
  // Text of fewer than two characters is kept whole.
  if (text.size() >= 2) text.resize(text.size() - 2);  // the line break
  return text + " (error " + std::to_string(rc) + ")";
}

// Two lowercase digits per byte, with no separators: bytes 0x0A 0xFF give "0aff", and empty data
// gives "".
std::string ToHex(const std::vector<uint8_t>& data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : data) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

const char* TypeText(RegType type) {
  switch (type) {
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_NONE: return "REG_NONE";
    // Unknown types give nullptr, and List then prints the type's number instead.
    default: return nullptr;
  }
}

std::string DataText(RegType type, const std::vector<uint8_t>& data) {
  std::u16string text;
  // String data that RegDataToString rejects falls through to hex output instead of failing.
  if ((type == REG_SZ || type == REG_EXPAND_SZ) && RegDataToString(data, &text)) return Utf16ToUtf8(text);
  // Little-endian: bytes 78 56 34 12 give 0x12345678, printed as 305419896. DWORD data of any
  // other size prints as hex.
  if (type == REG_DWORD && data.size() == 4) {
    const uint32_t value = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                           static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    return std::to_string(value);
  }
  return ToHex(data);
}

std::u16string KeyPath(const std::string& text) {
  std::u16string path = Utf8ToUtf16(text);
  // A usage error rather than a store failure, since the path came from the command line.
  if (!IsValidKeyPath(path)) throw CommandError{kExitUsage, "invalid key path '" + text + "'"};
  return path;
}

std::unique_ptr<RegistryStore> OpenStore(const Options& options) {
  std::string root = options.root;
  // --root wins; an empty value defers to QvRoot().
  if (root.empty()) root = QvRoot();
  return NewFileRegistryStore(RegistryPathForRoot(root));
}

void OpenForReading(RegistryKey& key, const Options& options) {
  const uint32_t rc = key.Open(KeyPath(options.key), RegAccess::kRead);
  // A missing key gets its own message; any other code is described by Describe.
  if (rc == kErrorFileNotFound) throw CommandError{kExitFailure, "key '" + options.key + "' not found"};
  if (rc != kErrorSuccess) throw CommandError{kExitFailure, Describe(rc, key)};
}

std::vector<uint8_t> ParseData(const Options& options, RegType* type) {
  const std::string& text = options.data;
  if (options.type == "REG_SZ" || options.type == "REG_EXPAND_SZ") {
    *type = options.type == "REG_SZ" ? REG_SZ : REG_EXPAND_SZ;
    return StringToRegData(Utf8ToUtf16(text));
  }
  if (options.type == "REG_DWORD") {
    *type = REG_DWORD;
    // "0x1F" reads as 31 in base 16 and "31" as 31 in base 10. from_chars on an unsigned type
    // accepts no sign, so "-1" and "+1" fail.
    std::string_view digits = text;
    int base = 10;
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
      digits.remove_prefix(2);
      base = 16;
    }
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // Rejected: no digits at all (as in "0x" alone), a value past 4294967295 (out of range), or
    // anything after the digits, as in "12z".
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      throw CommandError{kExitUsage, "REG_DWORD data must be a 32-bit decimal or 0x hexadecimal number: '" + text + "'"};
    }
    return DwordToRegData(value);
  }
  // REG_BINARY: hexadecimal digits, optionally separated by ',', ' ' or ':'.
  *type = REG_BINARY;
  std::string digits;
  for (char c : text) {
    // Separators are dropped wherever they stand, so "de:ad be,ef" and "deadbeef" both give de ad
    // be ef.
    if (c == ',' || c == ' ' || c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      throw CommandError{kExitUsage, "REG_BINARY data must be hexadecimal bytes: '" + text + "'"};
    }
    digits += c;
  }
  // Digits are paired only after separators are gone: "a:bc" has three digits and is rejected,
  // while "0a:bc" gives 0a bc.
  if (digits.size() % 2 != 0) throw CommandError{kExitUsage, "REG_BINARY data has an odd number of digits"};
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

void Get(const Options& options) {
  auto store = OpenStore(options);
  RegistryKey key(store.get());
  OpenForReading(key, options);
  RegType type = REG_NONE;
  std::vector<uint8_t> data;
  const uint32_t rc = key.QueryValue(Utf8ToUtf16(options.name), &type, &data);
  if (rc == kErrorFileNotFound) {
    throw CommandError{kExitFailure, "value '" + options.name + "' not found in key '" + options.key + "'"};
  }
  if (rc != kErrorSuccess) throw CommandError{kExitFailure, Describe(rc, key)};
  std::cout << DataText(type, data) << '\n';
}

void Set(const Options& options) {
  RegType type = REG_SZ;
  // The data and the key path are checked before the store is opened, so a usage error never
  // touches the store.
  const std::vector<uint8_t> data = ParseData(options, &type);
  const std::u16string path = KeyPath(options.key);
  auto store = OpenStore(options);
  RegistryKey key(store.get());
  // Create makes the key when it is missing. SetValue runs only if that worked, and a failure of
  // either gives exit status 1.
  uint32_t rc = key.Create(path);
  if (rc == kErrorSuccess) rc = key.SetValue(Utf8ToUtf16(options.name), type, data);
  if (rc != kErrorSuccess) throw CommandError{kExitFailure, Describe(rc, key)};
}

// Creates the key (and its parents) when missing; an existing key is left as it is.
void Create(const Options& options) {
  auto store = OpenStore(options);
  RegistryKey key(store.get());
  const uint32_t rc = key.Create(KeyPath(options.key));
  if (rc != kErrorSuccess) throw CommandError{kExitFailure, Describe(rc, key)};
}

void Delete(const Options& options) {
  auto store = OpenStore(options);
  RegistryKey key(store.get());
  // Full access, since a value will be removed.
  uint32_t rc = key.Open(KeyPath(options.key), RegAccess::kFull);
  if (rc == kErrorFileNotFound) throw CommandError{kExitFailure, "key '" + options.key + "' not found"};
  // rc is reused here: a not-found after this line means the value, because a missing key has
  // already thrown above.
  if (rc == kErrorSuccess) rc = key.DeleteValue(Utf8ToUtf16(options.name));
  if (rc == kErrorFileNotFound) {
    throw CommandError{kExitFailure, "value '" + options.name + "' not found in key '" + options.key + "'"};
  }
  if (rc != kErrorSuccess) throw CommandError{kExitFailure, Describe(rc, key)};
}

void List(const Options& options) {
  auto store = OpenStore(options);
  RegistryKey key(store.get());
  OpenForReading(key, options);
  std::vector<RegValue> values;
  const uint32_t rc = key.ListValues(&values);
  if (rc != kErrorSuccess) throw CommandError{kExitFailure, Describe(rc, key)};
  // Each line holds the name, the type name (or its number when TypeText knows none) and the data,
  // separated by tabs.
  for (const RegValue& value : values) {
    const char* type = TypeText(value.type);
    std::cout << Utf16ToUtf8(value.name) << '\t' << (type != nullptr ? type : std::to_string(value.type)) << '\t'
              << DataText(value.type, value.data) << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{"qvreg: read and edit the agent's registry store (<root>/etc/quarvelon/registry)"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "qvreg " QV_VERSION_TEXT, "Print the version and the commit, then exit");
  app.add_option("--root", options.root, "Root folder of the installation (default: $QV_ROOT, else /)");

  // The chosen subcommand's callback sets this during parse, and require_subcommand(1) makes a
  // successful parse set it exactly once.
  std::function<void(const Options&)> command;
  // The subcommands share these positional arguments, and all of them write into the same Options.
  auto addKey = [&](CLI::App* sub) {
    sub->add_option("KEY", options.key, "Key path, e.g. 'Software\\Quarvelon\\QvAgent'")->required();
  };
  auto addName = [&](CLI::App* sub) { sub->add_option("NAME", options.name, "Value name")->required(); };

  CLI::App* get = app.add_subcommand("get", "Print a value's data (strings as text, DWORD in decimal, binary in hex)");
  addKey(get);
  addName(get);
  // The callback only picks the function. The command runs after parse, so a parse error exits
  // first with status 2.
  get->callback([&] { command = Get; });

  CLI::App* set = app.add_subcommand("set", "Set a value, creating the key when missing");
  addKey(set);
  addName(set);
  set->add_option("DATA", options.data, "Data: text, a DWORD (decimal or 0x hex) or hex bytes")->required();
  // IsMember makes CLI11 reject any other type at parse time, so ParseData's last branch only ever
  // sees REG_BINARY.
  set->add_option("--type", options.type, "Value type (default REG_SZ)")
      ->check(CLI::IsMember({"REG_SZ", "REG_EXPAND_SZ", "REG_DWORD", "REG_BINARY"}));
  set->callback([&] { command = Set; });

  CLI::App* create = app.add_subcommand("create", "Create a key (and its parents) when missing");
  addKey(create);
  create->callback([&] { command = Create; });

  CLI::App* del = app.add_subcommand("delete", "Delete a value");
  addKey(del);
  addName(del);
  del->callback([&] { command = Delete; });

  CLI::App* list = app.add_subcommand("list", "List a key's values: name, type, data (tab separated)");
  addKey(list);
  list->callback([&] { command = List; });

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }
  try {
    command(options);
  } catch (const CommandError& e) {
    std::cerr << "qvreg: " << e.message << '\n';
    return e.status;
  }
  return 0;
}
