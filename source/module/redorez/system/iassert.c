/*
 * Prints a failed assertion's function, label and expression, flushes standard error, aborts.
 */
#include "system/iassert.h"

#include <stdio.h>
#include <stdlib.h>

void iassert_fail(const char *func, const char *label, const char *expr)
{
	fprintf(stderr, "assertion failed: %s (%s): %s\n", func, label, expr);
	fflush(stderr);
	abort();
}
