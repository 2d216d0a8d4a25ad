#pragma once
// The field vocabulary of raw logs: every column of a raw log carries one of
// 39 field ids (0 to 38), and the processed-log writer names each field by
// this table. Ids 37 and 38 are valid in records but have no name.
#include <cstdint>

namespace Quarvelon::Logs {

inline constexpr int32_t kMinFieldId = 0;
inline constexpr int32_t kMaxFieldId = 38;
inline constexpr int32_t kFieldCount = kMaxFieldId + 1;

// Field ids by name, for code that reads or writes one particular field.
namespace Field {
inline constexpr int32_t kId = 0;
inline constexpr int32_t kCode = 1;
inline constexpr int32_t kUtc = 2;
inline constexpr int32_t kLocal = 3;
inline constexpr int32_t kTransferred = 4;
inline constexpr int32_t kMachine = 5;
inline constexpr int32_t kUser = 6;
inline constexpr int32_t kDeviceType = 7;
inline constexpr int32_t kDeviceName = 8;
inline constexpr int32_t kLabel = 9;
inline constexpr int32_t kStrongId = 10;
inline constexpr int32_t kPath = 11;
inline constexpr int32_t kProcessName = 12;
inline constexpr int32_t kOther = 13;
inline constexpr int32_t kReason = 14;
inline constexpr int32_t kUniqueId = 15;
inline constexpr int32_t kModelId = 16;
inline constexpr int32_t kMessage = 17;
inline constexpr int32_t kFileSize = 18;
inline constexpr int32_t kFileNameOnly = 19;
inline constexpr int32_t kAuditEvent = 20;
inline constexpr int32_t kTargetUser = 21;
inline constexpr int32_t kTargetComputer = 22;
inline constexpr int32_t kTarget = 23;
inline constexpr int32_t kAuditType = 24;
inline constexpr int32_t kNtUser = 25;
inline constexpr int32_t kAdUser = 26;
inline constexpr int32_t kErrorDescription = 27;
inline constexpr int32_t kSerialNumber = 28;
inline constexpr int32_t kHardwareId = 29;
inline constexpr int32_t kAccessMask = 30;
inline constexpr int32_t kEncSymKey = 31;
inline constexpr int32_t kExecutionType = 32;
inline constexpr int32_t kStrongIdGuid = 33;
inline constexpr int32_t kStrongIdSha1 = 34;
inline constexpr int32_t kStrongIdSha256 = 35;
inline constexpr int32_t kAttachment = 36;
}  // namespace Field

// Name of each field, indexed by id; ids 37 and 38 hold "".
extern const char16_t* const kFieldNames[kFieldCount];

// Name of a field id: "" for ids without a name (37, 38), null for ids
// outside 0 to 38.
const char16_t* GetFieldName(int32_t id);

}  // namespace Quarvelon::Logs
