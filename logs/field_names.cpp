/*
 * Names field ids 0 to 38 through one table indexed by id, with a lookup that checks the id's
 * range before indexing.
 */
#include "logs/field_names.h"

namespace Quarvelon::Logs {

// Position equals field id, so the order must follow the Field constants (index 1 is "code", index
// 2 is "utc"); 39 entries fill kFieldCount exactly.
const char16_t* const kFieldNames[kFieldCount] = {
    u"id",           u"code",          u"utc",            u"local",          u"transferred",
    u"machine",      u"user",          u"devicetype",     u"devicename",     u"label",
    u"strongid",     u"path",          u"processname",    u"other",          u"reason",
    u"uniqueid",     u"modelid",       u"message",        u"filesize",       u"filenameonly",
    u"auditevent",   u"targetuser",    u"targetcomputer", u"target",         u"audittype",
    u"ntuser",       u"aduser",        u"errordescription", u"serialnumber", u"hardwareid",
    u"accessmask",   u"encsymkey",     u"executiontype",  u"strongidguid",   u"strongidsha1",
    u"strongidsha256", u"attachment",  u"",               u"",
};

const char16_t* GetFieldName(int32_t id) {
  // For example, 39 or -1 gives null, while 37 passes and gives "".
  if (id < kMinFieldId || id > kMaxFieldId) return nullptr;
  return kFieldNames[id];
}

}  // namespace Quarvelon::Logs
