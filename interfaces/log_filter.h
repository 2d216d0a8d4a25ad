/*
 * The contract between the log manager and a programmatic filter library.
 * Usable from C (C11) and C++. A filter library is a shared object that
 * exports LogFilter with default visibility and C linkage.
 *
 * Strings are automation strings (BSTR layout): a 32-bit byte count in host
 * order, then the UTF-16 text, then one NUL code unit. The pointer handed over
 * points at the text, so a BSTR reads as a NUL-terminated UTF-16 string; the
 * byte count sits in the 4 bytes just before it.
 *
 * The caller owns every string it passes: a library that keeps a text beyond
 * the call copies it.
 */
#ifndef QV_INTERFACES_LOG_FILTER_H_
#define QV_INTERFACES_LOG_FILTER_H_

#ifdef __cplusplus
#include <cstdint>
extern "C" {
#else
#include <stdint.h>
#include <uchar.h>
#endif

/* One UTF-16 code unit. */
typedef char16_t QvOleChar;
/* Automation string: points at the text; the byte count precedes it. */
typedef QvOleChar* QvBstr;

/* Number of field ids (0 to 38) of a log record. */
#define QV_LOG_FIELD_COUNT 39

/* LogFilter results. Any other value is a failure: the record and every
 * later filter are skipped for this record. */
#define QV_LOG_FILTER_HANDLED 1 /* the record is not passed on */
#define QV_LOG_FILTER_PASS 2    /* the record is passed on */

/*
 * Adds a new record to the output of the running filter call. fields[i] is
 * the text of field id i, null for a field the record does not hold; the
 * texts are read up to their NUL (plain NUL-terminated UTF-16 strings serve
 * as well as BSTRs) and copied. Elements at index 39 and beyond are ignored;
 * a null array, a count of 0 or less, or a null context add nothing.
 * May be called any number of times during one LogFilter call, and only
 * then, with the context that call received.
 */
typedef void (*QvEmitRecordFn)(QvBstr* fields, int32_t count, void* context);

/*
 * The function a filter library exports as "LogFilter".
 * fields: QV_LOG_FIELD_COUNT entries indexed by field id, each a BSTR with
 * the field's text or null when the record lacks the field; count: the
 * number of entries (39); emit and context: the record callback and the
 * value to pass back to it. Returns QV_LOG_FILTER_HANDLED or
 * QV_LOG_FILTER_PASS, anything else on failure.
 */
typedef int32_t (*QvLogFilterFn)(QvBstr* fields, int32_t count, QvEmitRecordFn emit, void* context);

#define QV_LOG_FILTER_EXPORT_NAME "LogFilter"

#ifdef __cplusplus
}
#endif

#endif /* QV_INTERFACES_LOG_FILTER_H_ */
