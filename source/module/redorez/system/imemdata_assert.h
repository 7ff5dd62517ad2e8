/* Assertion of the byte-queue, text and codec files. */
#ifndef REDOREZ_IMEMDATA_ASSERT_H
#define REDOREZ_IMEMDATA_ASSERT_H

#include "system/iassert.h"

#define IMEMDATA_ASSERT(expr) ((expr) ? (void)0 : IASSERT_FAIL("redorez/system/imemdata", #expr))

#endif
