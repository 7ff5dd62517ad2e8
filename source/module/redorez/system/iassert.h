/* Assertion that stays on in every build: prints the function, the source
 * label and the failed expression, then aborts. Null handles and broken
 * invariants of the plain-function layer stop the program this way. */
#ifndef REDOREZ_IASSERT_H
#define REDOREZ_IASSERT_H

#ifdef __cplusplus
extern "C" {
#endif

void iassert_fail(const char *func, const char *label, const char *expr);

#ifdef __cplusplus
}
#endif

/* Use directly in a wrapper macro, e.g.
 *   #define MYASSERT(expr) ((expr) ? (void)0 : IASSERT_FAIL("label", #expr))
 * so that the expression text is taken before other macros in it expand. */
#define IASSERT_FAIL(label, text) iassert_fail(__func__, label, text)

#endif
