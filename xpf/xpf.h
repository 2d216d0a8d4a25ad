#pragma once
// The portability layer Quarvelon::Xpf: locks, events, threads, files,
// library loading and text conversions.
#include "xpf/critical_section.h"
#include "xpf/event_handler.h"
#include "xpf/text_conversion.h"
#include "xpf/xpf_file.h"
#include "xpf/xpf_module.h"
#include "xpf/xpf_thread.h"
