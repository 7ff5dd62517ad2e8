/* Programming-error checks of the socket, poll, thread and helper files
 * (source label redorez/system/inetbase). */
#ifndef REDOREZ_SYSTEM_INETCHECK_H
#define REDOREZ_SYSTEM_INETCHECK_H

#include "system/iassert.h"

#define ICHECK(expr) ((expr) ? (void)0 : IASSERT_FAIL("redorez/system/inetbase", #expr))

#endif
