/* Programming-error checks of the socket, poll, thread and helper files:
 * a failed check prints the function, the source label and the expression
 * on standard error and stops the process. */
#ifndef REDOREZ_SYSTEM_INETCHECK_H
#define REDOREZ_SYSTEM_INETCHECK_H

#include <stdio.h>
#include <stdlib.h>

#define ICHECK_LABEL(expr, label) do { \
	if (!(expr)) { \
		fprintf(stderr, "assertion failed: %s (%s): %s\n", \
			__func__, (label), #expr); \
		fflush(stderr); \
		abort(); \
	} } while (0)

#define ICHECK(expr) ICHECK_LABEL(expr, "redorez/system/inetbase")

#endif
