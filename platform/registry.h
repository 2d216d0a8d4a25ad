#pragma once
// The local-machine registry hive of this machine.
//
// A key is named by its path as on Windows ('Software\Vendor\Product');
// key paths and value names compare without regard to case and keep the
// case they were first written with. Results are Windows error numbers
// (platform/sys_error.h): 0 success, 2 not found, 5 access denied, 13 invalid
// data (a damaged store, or data of the wrong type), 234 more data.
//
// The hive lives behind a RegistryStore. The process default is a text file
// at $QV_ROOT/etc/quarvelon/registry, rewritten atomically on every change
// under an exclusive flock of "registry.lock" beside it, so that concurrent
// writers in several processes lose no value. Code opens keys of the store
// of its environment (platform/env.h); tests hand down a store of their own.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "platform/sys_error.h"

namespace qv::platform {

// Value types, with their Windows numbers. Any other number is stored and
// returned unchanged.
enum RegType : uint32_t {
  REG_NONE = 0,
  REG_SZ = 1,
  REG_EXPAND_SZ = 2,
  REG_BINARY = 3,
  REG_DWORD = 4,
};

enum class RegAccess {
  kRead,  // query only
  kFull,  // query and change; refused (5) when the store is not writable by the caller
};

struct RegValue {
  std::u16string name;  // as first written
  RegType type = REG_NONE;
  std::vector<uint8_t> data;  // raw bytes; strings are UTF-16LE with their terminating zero
};

// One change of a batch: set a value, or delete it (a missing value is fine).
struct RegValueChange {
  std::u16string name;
  bool remove = false;
  RegType type = REG_NONE;
  std::vector<uint8_t> data;

  static RegValueChange Set(std::u16string_view name, RegType type, std::vector<uint8_t> data);
  static RegValueChange String(std::u16string_view name, std::u16string_view text, RegType type = REG_SZ);
  static RegValueChange Dword(std::u16string_view name, uint32_t value);
  static RegValueChange Delete(std::u16string_view name);
};

// ---------------------------------------------------------------------------
// Data helpers.

// UTF-16LE bytes of `text` followed by a terminating zero (2 bytes).
std::vector<uint8_t> StringToRegData(std::u16string_view text);
// Text of string data: the UTF-16LE units up to the first zero unit, or all of
// them when there is none. False when the byte count is odd.
bool RegDataToString(std::span<const uint8_t> data, std::u16string* text);
std::vector<uint8_t> DwordToRegData(uint32_t value);

// ---------------------------------------------------------------------------
// The hive: keys by folded path, each with its values in the order they were
// first written.

struct RegKeyData {
  std::u16string path;  // as first written
  std::vector<RegValue> values;

  const RegValue* FindValue(std::u16string_view name) const;
  RegValue* FindValue(std::u16string_view name);
};

class RegistryHive {
 public:
  // The key at `path`, or null. A path names a key when the key was created,
  // or when it is a parent of a created key.
  const RegKeyData* FindKey(std::u16string_view path) const;
  RegKeyData* FindKey(std::u16string_view path);
  bool KeyExists(std::u16string_view path) const;
  // The key at `path`, created with its parents when missing.
  // REQUIRES: IsValidKeyPath(path).
  RegKeyData& CreateKey(std::u16string_view path);

  const std::map<std::u16string, RegKeyData>& keys() const { return keys_; }

 private:
  std::map<std::u16string, RegKeyData> keys_;  // folded path -> key
};

// A key path is valid when it is non-empty, has no empty component (no
// leading, trailing or doubled '\'), and holds no control character.
bool IsValidKeyPath(std::u16string_view path);

// The human-readable text form of a hive (UTF-8), written by the file store.
std::string FormatRegistryText(const RegistryHive& hive);
// Parses the text form. On damaged text returns false with `*error` naming
// the line and the fault; never throws on any input.
bool ParseRegistryText(std::string_view text, RegistryHive* hive, std::string* error);

// ---------------------------------------------------------------------------
// The store behind the keys. Implementations are safe for use by many threads.

class RegistryStore {
 public:
  virtual ~RegistryStore() = default;

  // The current hive. 0; 13 with `*message` when the stored hive is damaged;
  // 5 when it cannot be read. A missing store reads as an empty hive.
  virtual uint32_t Read(std::shared_ptr<const RegistryHive>* hive, std::string* message) = 0;

  // Runs `edit` on the freshest hive under the store's writer lock; when edit
  // returns 0 the result is stored whole, in one step. Changes made meanwhile
  // by other threads or processes are never lost. Returns edit's result, or
  // the store's own failure (5, 13 with `*message`, or another error number).
  virtual uint32_t Update(const std::function<uint32_t(RegistryHive&)>& edit, std::string* message) = 0;

  // True when this caller may change the store (full access is granted).
  virtual bool IsWritable() const = 0;
};

// The file-backed store over `path` (the folder is created on the first
// change; the lock file is `path` + ".lock"), reached through `fs`, which
// must outlive the store.
std::unique_ptr<RegistryStore> NewFileRegistryStore(std::string path, FileSystem& fs = PosixFileSystem());

// $QV_ROOT/etc/quarvelon/registry, or `root` + "/etc/quarvelon/registry".
std::string DefaultRegistryPath();
std::string RegistryPathForRoot(std::string_view root);

// ---------------------------------------------------------------------------
// A key handle, as the Windows registry functions use one. Not thread safe:
// one handle belongs to one thread at a time; the store beneath is shared.

class RegistryKey {
 public:
  // Opens keys of `store`, which must outlive this handle.
  explicit RegistryKey(RegistryStore& store) : store_(&store) {}
  explicit RegistryKey(RegistryStore* store) : store_(store) {}  // REQUIRES: store != null
  ~RegistryKey();
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // Opens an existing key. 2 when missing, 5 for full access to a store the
  // caller cannot write, 13 when the store is damaged.
  uint32_t Open(std::u16string_view keyPath, RegAccess access);
  // Opens the key with full access, creating it and its parents when missing.
  uint32_t Create(std::u16string_view keyPath);
  void Close();
  bool IsOpen() const { return open_; }
  const std::u16string& path() const { return path_; }

  // Raw data and type of a value (either pointer may be null). 2 when missing.
  uint32_t QueryValue(std::u16string_view name, RegType* type, std::vector<uint8_t>* data) const;
  // Windows-style buffer form: copies at most *size bytes into `buffer`;
  // 234 with *size set to the needed count when the buffer is too small
  // (null buffer: *size is set, result 0).
  uint32_t QueryValueBuffer(std::u16string_view name, RegType* type, uint8_t* buffer, uint32_t* size) const;
  // A REG_SZ or REG_EXPAND_SZ value as text (up to its first zero unit).
  // 13 for any other type.
  uint32_t QueryString(std::u16string_view name, std::u16string* text, RegType* type = nullptr) const;
  // A REG_DWORD value (4 bytes). 13 for any other type or size.
  uint32_t QueryDword(std::u16string_view name, uint32_t* value) const;
  // Every value of the key, in the order first written.
  uint32_t ListValues(std::vector<RegValue>* values) const;

  // Changes: 5 unless the key was opened with full access.
  uint32_t SetValue(std::u16string_view name, RegType type, std::span<const uint8_t> data);
  // Stores `text` with its terminating zero.
  uint32_t SetString(std::u16string_view name, std::u16string_view text, RegType type = REG_SZ);
  uint32_t SetDword(std::u16string_view name, uint32_t value);
  // 2 when the value is missing.
  uint32_t DeleteValue(std::u16string_view name);
  // Applies all changes with one rewrite of the store (deletes of missing
  // values are not failures).
  uint32_t SetValues(std::span<const RegValueChange> changes);

  // The message of the last failure of this handle that the store explained
  // (a damaged file), empty otherwise.
  const std::string& LastErrorMessage() const { return message_; }

 private:
  uint32_t Snapshot(std::shared_ptr<const RegistryHive>* hive) const;
  uint32_t Edit(const std::function<uint32_t(RegKeyData&)>& edit);

  RegistryStore* store_ = nullptr;
  std::u16string path_;
  bool open_ = false;
  bool writable_ = false;
  mutable std::string message_;
};

}  // namespace qv::platform
