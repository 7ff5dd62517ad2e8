// Umbrella of the System classes that stand alone: the byte array and the
// marshalling base, the exceptions, the mutex and the timing helpers. The
// classes over the C layer (threads, queues, the select notifier) and the
// file helpers have their own headers; new code includes the small header
// it uses.
#ifndef REDOREZ_SYSTEM_H
#define REDOREZ_SYSTEM_H

#include "system/byte_array.h"
#include "system/critical_section.h"
#include "system/system_error.h"
#include "system/system_timing.h"

#endif
