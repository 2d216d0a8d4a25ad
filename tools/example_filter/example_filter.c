/*
 * An example programmatic filter library: the smallest useful LogFilter,
 * and the one the tests load.
 *
 * Rules, on the "message" field (id 17) of each record:
 *   "drop"     the record is handled (not passed on); nothing is emitted.
 *   "fail"     answers 0, a failure: the filter chain stops for the record.
 *   "emit:N"   emits N copies (N from 0 to 9) of the record, copy k having
 *              "other" (id 13) set to "copy k" (k from 1), then passes the
 *              record itself on. So "emit:2" gives three records.
 *   "replace"  emits one record holding only "code" and "utc" of the record
 *              and the message "replaced", and handles the record.
 *   anything else, or no message: the record is passed on unchanged.
 *
 * Before the rules, the call is checked against the contract: 39 fields,
 * and every present field in the BSTR layout (the 32-bit count before the
 * text equals twice the text's length up to its NUL). A call that breaks the
 * contract is answered with 3, a failure.
 */
#include <stddef.h>
#include <string.h>

#include "interfaces/log_filter.h"

#define FIELD_CODE 1
#define FIELD_UTC 2
#define FIELD_OTHER 13
#define FIELD_MESSAGE 17

static size_t TextLength(const QvOleChar* text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

/* True when `text` holds exactly the ASCII characters of `ascii`. */
static int Equals(const QvOleChar* text, const char* ascii) {
  size_t i = 0;
  if (text == NULL) return 0;
  for (; ascii[i] != '\0'; ++i) {
    if (text[i] != (QvOleChar)(unsigned char)ascii[i]) return 0;
  }
  return text[i] == 0;
}

static int HasBstrLayout(const QvOleChar* text) {
  uint32_t bytes = 0;
  memcpy(&bytes, (const unsigned char*)text - sizeof(uint32_t), sizeof bytes);
  return bytes == 2 * TextLength(text);
}

__attribute__((visibility("default"))) int32_t LogFilter(QvBstr* fields, int32_t count,
                                                         QvEmitRecordFn emit, void* context) {
  int32_t i;
  const QvOleChar* message;
  if (fields == NULL || count != QV_LOG_FIELD_COUNT || emit == NULL) return 3;
  for (i = 0; i < count; ++i) {
    if (fields[i] != NULL && !HasBstrLayout(fields[i])) return 3;
  }

  message = fields[FIELD_MESSAGE];
  if (Equals(message, "drop")) return QV_LOG_FILTER_HANDLED;
  if (Equals(message, "fail")) return 0;
  if (Equals(message, "replace")) {
    QvBstr replaced[QV_LOG_FIELD_COUNT] = {0};
    static QvOleChar kReplaced[] = u"replaced";
    replaced[FIELD_CODE] = fields[FIELD_CODE];
    replaced[FIELD_UTC] = fields[FIELD_UTC];
    replaced[FIELD_MESSAGE] = kReplaced;
    emit(replaced, QV_LOG_FIELD_COUNT, context);
    return QV_LOG_FILTER_HANDLED;
  }
  if (message != NULL && TextLength(message) == 6 && message[0] == u'e' && message[1] == u'm' &&
      message[2] == u'i' && message[3] == u't' && message[4] == u':' && message[5] >= u'0' &&
      message[5] <= u'9') {
    int copies = message[5] - u'0';
    int k;
    for (k = 1; k <= copies; ++k) {
      QvBstr copy[QV_LOG_FIELD_COUNT];
      QvOleChar other[] = u"copy 0";
      other[5] = (QvOleChar)(u'0' + k);
      memcpy(copy, fields, sizeof copy);
      copy[FIELD_OTHER] = other;
      emit(copy, QV_LOG_FIELD_COUNT, context);
    }
  }
  return QV_LOG_FILTER_PASS;
}
