/* Text and number conversion: case-insensitive search and compare,
 * tokenizer, number parsers and writers, strip, C escapes, CSV fields. */
#include "system/imemdata.h"
#include "system/imemdata_assert.h"

#include <string.h>

/* Case folding covers ASCII only: lowercase a to z map to uppercase, and every other byte,
   including those above 127, is returned unchanged and so must match exactly. */
static int ifold(int c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

/* Tries each start position in text and compares forward with ASCII case folded. Example: text
   "Hello World" and pattern "WORLD" first match fully at offset 6, so the pointer to 'W' is
   returned. A null text, a null pattern or an empty pattern returns text unchanged. */
char *istrfind_nocase(const char *text, const char *pattern)
{
	const char *t;
	if (text == NULL || pattern == NULL || pattern[0] == 0) return (char *)text;
	for (t = text; *t; t++) {
		const char *a = t, *b = pattern;
		while (*a && *b && ifold((unsigned char)*a) == ifold((unsigned char)*b)) {
			a++;
			b++;
		}
		if (*b == 0) return (char *)t;
		/* Text ran out during a partial match, so no later start can hold the whole pattern
		   either; the scan stops early. */
		if (*a == 0) break;
	}
	return NULL;
}

int istrncasecmp(const char *s1, const char *s2, size_t num)
{
	size_t i;
	/* A null on either side compares as equal. */
	if (s1 == NULL || s2 == NULL) return 0;
	for (i = 0; i < num; i++) {
		int a = ifold((unsigned char)s1[i]), b = ifold((unsigned char)s2[i]);
		/* The difference is taken over signed char, so a byte above 127 is negative and orders
		   before any ASCII letter. */
		if (a != b) return (int)(signed char)a - (int)(signed char)b;
	}
	return 0;
}

/* Splits in place by writing a NUL over the first separator and moving *text past it. The last
   token sets *text to NULL, so the next call returns NULL. Two adjacent separators give an empty
   token. A null sep matches nothing, so the whole remainder comes back as one token. */
char *istrtoken(char **text, const char *sep)
{
	char *current, *p;
	if (text == NULL || *text == NULL) return NULL;
	current = *text;
	p = strpbrk(current, sep ? sep : "");
	if (p != NULL) {
		*p = 0;
		*text = p + 1;
	} else {
		*text = NULL;
	}
	return current;
}

/*---------------------------------------------------------------------*/
/* number parser                                                        */
/*---------------------------------------------------------------------*/
static int idigit(int c)
{
	if (c >= '0' && c <= '9') return c - '0';
	if (c >= 'a' && c <= 'z') return c - 'a' + 10;
	if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
	/* 99 is at least any base up to 36, so the caller's `d >= ibase` test ends the numeral on any
	   non-digit. */
	return 99;
}

/* Parses into a 64-bit pattern shared by the signed and unsigned wrappers: whitespace, an optional
   '+', '-' and '+', then a base prefix. With no digits at all, *endptr is set back to text and 0
   is returned, so "0x" alone or "0xg" consumes nothing. */
static uint64_t istrtox_core(const char *text, const char **endptr, int ibase, int flags)
{
	const unsigned char *p = (const unsigned char *)text;
	uint64_t value = 0;
	while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') p++;
	if (*p == '+') p++;
	if (*p == '-') {
		flags |= ISTRTOXL_NEGATIVE;
		p++;
	}
	if (*p == '+') p++;
	if (ibase == 0) {
		if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
			ibase = 16;
			p += 2;
		} else if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B')) {
			ibase = 2;
			p += 2;
		} else if (p[0] == '0') {
			/* The '0' is not skipped, so it counts as an octal digit and "0" alone parses as zero. */
			ibase = 8;
		} else {
			ibase = 10;
		}
	} else if (ibase == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
		p += 2;
	} else if (ibase == 2 && p[0] == '0' && (p[1] == 'b' || p[1] == 'B')) {
		p += 2;
	}
	for (;; p++) {
		int d = idigit(*p);
		if (d >= ibase) break;
		flags |= ISTRTOXL_DIGITS;
		if (flags & ISTRTOXL_OVERFLOW) continue;
		/* value * base + d fits in 64 bits exactly when value <= (UINT64_MAX - d) / base. After
		   overflow the remaining digits are still consumed when endptr is given, so *endptr lands
		   past the whole numeral. */
		if (value > (UINT64_MAX - (uint64_t)d) / (uint64_t)ibase) {
			flags |= ISTRTOXL_OVERFLOW;
			if (endptr == NULL) break;
			continue;
		}
		value = value * (uint64_t)ibase + (uint64_t)d;
	}
	if (!(flags & ISTRTOXL_DIGITS)) {
		if (endptr) *endptr = text;
		return 0;
	}
	if (endptr) *endptr = (const char *)p;
	if (flags & ISTRTOXL_UNSIGNED) {
		/* Unsigned parsing maps any minus sign to 0 and saturates overflow at UINT64_MAX. */
		if (flags & ISTRTOXL_NEGATIVE) return 0;
		if (flags & ISTRTOXL_OVERFLOW) return UINT64_MAX;
		return value;
	}
	if (flags & ISTRTOXL_NEGATIVE) {
		/* A negative magnitude is clamped at 2^63, so "-9223372036854775809" gives
		   0x8000000000000000, the INT64_MIN pattern. */
		if ((flags & ISTRTOXL_OVERFLOW) || value > ((uint64_t)1 << 63)) value = (uint64_t)1 << 63;
		return (uint64_t)0 - value;
	}
	if ((flags & ISTRTOXL_OVERFLOW) || value > (uint64_t)INT64_MAX) value = (uint64_t)INT64_MAX;
	return value;
}

iulong istrtoxl(const char *text, const char **endptr, int ibase, int flags)
{
	IMEMDATA_ASSERT(ibase == 0 || (ibase >= 2 && ibase <= 36));
	/* Only the unsigned bit of flags is passed on, so callers cannot preset the negative, overflow
	   or digits bits. */
	return (iulong)istrtox_core(text, endptr, ibase, flags & ISTRTOXL_UNSIGNED);
}

unsigned long long istrtoxll(const char *text, const char **endptr, int ibase, int flags)
{
	IMEMDATA_ASSERT(ibase == 0 || (ibase >= 2 && ibase <= 36));
	return (unsigned long long)istrtox_core(text, endptr, ibase, flags & ISTRTOXL_UNSIGNED);
}

long istrtol(const char *text, const char **endptr, int ibase)
{
	return (long)istrtoxl(text, endptr, ibase, 0);
}

unsigned long istrtoul(const char *text, const char **endptr, int ibase)
{
	return (unsigned long)istrtoxl(text, endptr, ibase, ISTRTOXL_UNSIGNED);
}

long long istrtoll(const char *text, const char **endptr, int ibase)
{
	return (long long)istrtoxll(text, endptr, ibase, 0);
}

unsigned long long istrtoull(const char *text, const char **endptr, int ibase)
{
	return istrtoxll(text, endptr, ibase, ISTRTOXL_UNSIGNED);
}

/*---------------------------------------------------------------------*/
/* number writer                                                        */
/*---------------------------------------------------------------------*/
int ixtoa(uint64_t value, char *out, int radix, int negative)
{
	/* built here first: never more than 64 digits and a sign */
	char digits[IXTOA_BUFSIZE];
	int n = 0, count, i;
	/* A radix outside 2 to 36 falls back to 10. */
	if (radix < 2 || radix > 36) radix = 10;
	/* Negating the two's-complement pattern restores the magnitude; INT64_MIN yields 2^63, which
	   fits in uint64_t. */
	if (negative) value = (uint64_t)0 - value;
	/* do/while makes zero produce the single digit "0". */
	do {
		int d = (int)(value % (uint64_t)radix);
		digits[n++] = (char)(d < 10 ? '0' + d : 'a' + d - 10);
		value /= (uint64_t)radix;
	} while (value != 0);
	count = n + (negative ? 1 : 0);
	/* With out NULL the return value is the length needed without the NUL; otherwise the text is
	   written and 0 is returned. Example: -255 in radix 16 gathers "ff" reversed, counts 3, then
	   writes "-ff". */
	if (out == NULL) return count;
	i = 0;
	if (negative) out[i++] = '-';
	while (n > 0) out[i++] = digits[--n];
	out[i] = 0;
	return 0;
}

int iltoa(long value, char *out, int radix) { return ixtoa((uint64_t)value, out, radix, value < 0); }

int illtoa(long long value, char *out, int radix) { return ixtoa((uint64_t)value, out, radix, value < 0); }

int iultoa(unsigned long value, char *out, int radix) { return ixtoa((uint64_t)value, out, radix, 0); }

int iulltoa(unsigned long long value, char *out, int radix) { return ixtoa((uint64_t)value, out, radix, 0); }

/*---------------------------------------------------------------------*/
/* strip, escapes, CSV                                                  */
/*---------------------------------------------------------------------*/
char *istrstrip(char *ptr, const char *delim)
{
	/* Trailing delimiters are cut first, so the leading scan is bounded by the new length.
	   Example: "  ab  " with " " gives size 4, then start 2, and memmove moves 3 bytes including
	   the NUL, leaving "ab". */
	size_t size, start = 0;
	IMEMDATA_ASSERT(ptr && delim);
	if (delim[0] == 0) return ptr;
	size = strlen(ptr);
	while (size > 0 && strchr(delim, ptr[size - 1]) != NULL) size--;
	ptr[size] = 0;
	while (start < size && strchr(delim, ptr[start]) != NULL) start++;
	if (start > 0) memmove(ptr, ptr + start, size - start + 1);
	return ptr;
}

ilong istr_cescape(const char *src, ilong size, char *out)
{
	static const char hex[] = "0123456789ABCDEF";
	const unsigned char *p = (const unsigned char *)src;
	ilong i, n = 0;
	/* A negative size means NUL-terminated input. */
	if (size < 0) size = (ilong)strlen(src);
	if (out == NULL) {
		for (i = 0; i < size; i++) {
			unsigned char c = p[i];
			if (c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '\\')
				n += 2;
			else if (c < 0x20)
				n += 4;
			else
				n += 1;
		}
		/* The sizing pass counts an apostrophe as two bytes although writing emits it as one, and
		   adds 3 where one NUL is needed, so the estimate is never below what writing uses. */
		return n + 3;
	}
	for (i = 0; i < size; i++) {
		unsigned char c = p[i];
		switch (c) {
		case '\t':
			out[n++] = '\\';
			out[n++] = 't';
			break;
		case '\n':
			out[n++] = '\\';
			out[n++] = 'n';
			break;
		case '\r':
			out[n++] = '\\';
			out[n++] = 'r';
			break;
		/* A double quote is doubled rather than backslashed; istr_cunescape turns the pair back
		   into one quote. */
		case '"':
			out[n++] = '"';
			out[n++] = '"';
			break;
		case '\\':
			out[n++] = '\\';
			out[n++] = '\\';
			break;
		default:
			if (c < 0x20) {
				out[n++] = '\\';
				out[n++] = 'x';
				out[n++] = hex[c >> 4];
				/* A control byte becomes four characters with uppercase hex digits, for example
				   byte 1 becomes "\x01". */
				out[n++] = hex[c & 15];
			} else {
				out[n++] = (char)c;
			}
			break;
		}
	}
	out[n] = 0;
	return n;
}

/* a non-hex digit counts as 0 */
static int ihex_value(int c)
{
	int d = idigit(c);
	return d < 16 ? d : 0;
}

ilong istr_cunescape(const char *src, ilong size, char *out)
{
	ilong i = 0, n = 0;
	if (size < 0) size = (ilong)strlen(src);
	/* The output is never longer than the input, since every step consumes at least as many bytes
	   as it writes, so size + 1 bytes always suffice. */
	if (out == NULL) return size + 1;
	while (i < size) {
		char c = src[i];
		if (c == '"') {
			out[n++] = '"';
			/* A doubled quote collapses to one, and a lone quote is copied through. */
			i += (i + 1 < size && src[i + 1] == '"') ? 2 : 1;
		} else if (c == '\\' && i + 1 < size) {
			char d = src[i + 1];
			switch (d) {
			case '"':
				out[n++] = '"';
				i += 2;
				break;
			case '\'':
				out[n++] = '\'';
				i += 2;
				break;
			case '0':
				/* The "\0" escape writes a NUL inside the output, so callers must use the returned
				   length, not strlen. */
				out[n++] = 0;
				i += 2;
				break;
			case '\\':
				out[n++] = '\\';
				i += 2;
				break;
			case 'n':
				out[n++] = '\n';
				i += 2;
				break;
			case 'r':
				out[n++] = '\r';
				i += 2;
				break;
			case 't':
				out[n++] = '\t';
				i += 2;
				break;
			case 'x':
			case 'X':
				/* Both hex characters must be present; a non-hex one counts as 0, so "\xg1" gives
				   byte 1. Otherwise the escape falls through to default. */
				if (i + 3 < size) {
					out[n++] = (char)(ihex_value((unsigned char)src[i + 2]) * 16 +
					                  ihex_value((unsigned char)src[i + 3]));
					i += 4;
					break;
				}
				/* fall through */
			default:
				/* Only the backslash is copied and consumed, so the following character is handled
				   on its own next time round. */
				out[n++] = '\\';
				i += 1;
				break;
			}
		} else {
			out[n++] = c;
			i++;
		}
	}
	out[n] = 0;
	return n;
}

/* Returns the start and length of the field at *pos and moves *pos past its comma; quote
   characters stay in the field, and commas inside quotes do not split. Example: for `a,"b,c",`
   successive calls give "a", then `"b,c"` with length 5, then an empty field with *pos set to -1,
   then NULL. */
const char *istr_csv_field(const char *text, ilong *pos, ilong *len)
{
	ilong start = *pos, i;
	int quoted = 0;
	if (start < 0) {
		*len = 0;
		return NULL;
	}
	if (text[start] == 0) {
		*pos = -1;
		*len = 0;
		/* a trailing comma leaves one last empty field */
		return (start > 0 && text[start - 1] == ',') ? text + start : NULL;
	}
	for (i = start;; i++) {
		char c = text[i];
		if (c == 0) {
			*pos = i;
			break;
		}
		if (!quoted) {
			if (c == '"') {
				quoted = 1;
			} else if (c == ',') {
				*pos = i + 1;
				break;
			}
		} else if (c == '"') {
			/* Reading text[i + 1] stays in bounds, since text[i] is a quote and not the NUL. */
			if (text[i + 1] == '"')
				i++;
			else
				quoted = 0;
		}
	}
	*len = i - start;
	return text + start;
}
