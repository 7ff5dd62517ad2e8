/* Operations on string values and the string list with its split, join
 * and comma-separated forms. */
#include "system/imemdata.h"
#include "system/imemdata_assert.h"

#include <string.h>

#define IT_IS_STR(v) (it_type(v) == ITYPE_STR)

/* a read-only string value over caller bytes */
static void it_view(ivalue_t *view, const char *text, ilong size)
{
	/* The view borrows text, which need not end in NUL because size bounds every read; it serves
	   only as a read-only argument and is never destroyed. */
	memset(view, 0, sizeof(*view));
	view->type = ITYPE_STR;
	view->value.str = (char *)text;
	view->size = size;
}

/* a negative offset counts from the end; then clamped to 0..length */
static ilong it_clamp(ilong offset, ilong length)
{
	/* With length 10: -3 gives 7, -15 gives 0 and 12 gives 10. */
	if (offset < 0) offset += length;
	if (offset < 0) offset = 0;
	if (offset > length) offset = length;
	return offset;
}

/* Folds ASCII letters only; other bytes, negative chars included, pass through unchanged. */
static int it_upper(int c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

ivalue_t *it_strsub(const ivalue_t *src, ivalue_t *dst, ilong start, ilong endup)
{
	ilong length;
	if (dst == NULL) return NULL;
	/* A NULL source yields an empty string rather than an error. */
	if (src == NULL) {
		it_strcpy(dst, "", 0);
		return dst;
	}
	IMEMDATA_ASSERT(it_type(src) == ITYPE_STR);
	/* Both bounds are clamped and endup is exclusive: "hello" with 1 and -1 yields "ell", and an
	   empty or inverted range yields an empty string. */
	length = (ilong)it_size(src);
	start = it_clamp(start, length);
	endup = it_clamp(endup, length);
	if (start >= endup)
		it_strcpy(dst, "", 0);
	else
		it_strcpy(dst, it_str(src) + start, endup - start);
	return dst;
}

int it_strcmpx(const ivalue_t *src, const ivalue_t *str, ilong start, int caseless)
{
	ilong length, size, n, i;
	const char *p, *q;
	IMEMDATA_ASSERT(it_type(src) == ITYPE_STR);
	IMEMDATA_ASSERT(it_type(str) == ITYPE_STR);
	length = (ilong)it_size(src);
	start = it_clamp(start, length);
	p = it_str(src) + start;
	q = it_str(str);
	size = length - start;
	n = size < (ilong)it_size(str) ? size : (ilong)it_size(str);
	for (i = 0; i < n; i++) {
		/* Bytes compare as signed char, so bytes of 0x80 and above sort before ASCII. */
		int a = (signed char)p[i], b = (signed char)q[i];
		if (caseless) {
			a = it_upper(a);
			b = it_upper(b);
		}
		if (a != b) return a > b ? 1 : -1;
	}
	/* When the common bytes are equal the shorter side sorts first: "abc" from 1 equals "bc" and
	   is greater than "b". */
	if (size == (ilong)it_size(str)) return 0;
	return size > (ilong)it_size(str) ? 1 : -1;
}

int it_strcmp(const ivalue_t *src, const ivalue_t *str, ilong start)
{
	return it_strcmpx(src, str, start, 0);
}

int it_stricmp(const ivalue_t *src, const ivalue_t *str, ilong start)
{
	return it_strcmpx(src, str, start, 1);
}

int it_strcmpc(const ivalue_t *src, const char *str, ilong start)
{
	ivalue_t view;
	it_view(&view, str, (ilong)strlen(str));
	return it_strcmpx(src, &view, start, 0);
}

int it_stricmpc(const ivalue_t *src, const char *str, ilong start)
{
	ivalue_t view;
	it_view(&view, str, (ilong)strlen(str));
	return it_strcmpx(src, &view, start, 1);
}

int it_strsep(const ivalue_t *src, ilong *pos, ivalue_t *dst, const ivalue_t *sep)
{
	ilong length, start, i;
	if (src == NULL || dst == NULL) return -1;
	if (!IT_IS_STR(src) || !IT_IS_STR(dst) || sep == NULL || !IT_IS_STR(sep)) return -2;
	/* Without a position the whole source is the single piece. */
	if (pos == NULL) {
		it_cpy(dst, src);
		return 0;
	}
	/* Each call returns the bytes from *pos up to the first byte found anywhere in sep and leaves
	   *pos just past it. */
	length = (ilong)it_size(src);
	start = *pos < 0 ? 0 : *pos;
	/* A position past the end stops the walk with -3. "a,b" on "," gives "a" (pos 2), then "b"
	   (pos 4), then -3; a trailing separator or an empty source first yields one more empty piece. */
	if (start > length) {
		it_strcpy(dst, "", 0);
		return -3;
	}
	for (i = start; i < length; i++) {
		if (memchr(it_str(sep), it_str(src)[i], (size_t)it_size(sep)) != NULL) break;
	}
	*pos = i + 1; /* length + 1 when no separator was found */
	it_strcpy(dst, it_str(src) + start, i - start);
	return 0;
}

int it_strsepc(const ivalue_t *src, ilong *pos, ivalue_t *dst, const char *sep)
{
	ivalue_t view;
	IMEMDATA_ASSERT(it_type(src) == ITYPE_STR);
	IMEMDATA_ASSERT(it_type(dst) == ITYPE_STR);
	it_view(&view, sep, (ilong)strlen(sep));
	return it_strsep(src, pos, dst, &view);
}

ivalue_t *it_strstrip(ivalue_t *str, const ivalue_t *set)
{
	ilong start = 0, endup;
	if (str == NULL || set == NULL || !IT_IS_STR(str) || !IT_IS_STR(set)) return str;
	endup = (ilong)it_size(str);
	while (start < endup && memchr(it_str(set), it_str(str)[start], (size_t)it_size(set))) start++;
	while (endup > start && memchr(it_str(set), it_str(str)[endup - 1], (size_t)it_size(set))) endup--;
	/* Leading and then trailing bytes found in set are skipped; the string is rewritten only when
	   something was trimmed, and a string made only of set bytes becomes empty. */
	if (start > 0 || endup < (ilong)it_size(str)) it_strcpy(str, it_str(str) + start, endup - start);
	return str;
}

ivalue_t *it_strstripc(ivalue_t *str, const char *set)
{
	ivalue_t view;
	it_view(&view, set, (ilong)strlen(set));
	return it_strstrip(str, &view);
}

static int it_match(const char *p, const char *q, ilong n, int caseless)
{
	ilong i;
	/* The caseless path folds both bytes through unsigned char, so it differs from the exact
	   compare only on ASCII letters. */
	if (!caseless) return memcmp(p, q, (size_t)n) == 0;
	for (i = 0; i < n; i++) {
		if (it_upper((unsigned char)p[i]) != it_upper((unsigned char)q[i])) return 0;
	}
	return 1;
}

ilong it_strfindx(const ivalue_t *src, const ivalue_t *sub, ilong start, ilong endup, int caseless,
                  int reverse)
{
	ilong length, n, i;
	const char *p, *q;
	IMEMDATA_ASSERT(it_type(src) == ITYPE_STR);
	IMEMDATA_ASSERT(it_type(sub) == ITYPE_STR);
	length = (ilong)it_size(src);
	n = (ilong)it_size(sub);
	p = it_str(src);
	q = it_str(sub);
	/* Negative bounds count from the end once; the fit test then rejects a sub that cannot fit
	   after start, before the bounds are clamped. */
	if (start < 0) start += length;
	if (endup < 0) endup += length;
	if (length < (start > 0 ? start : 0) + n) return -1;
	if (endup > length) endup = length;
	if (endup < 0) endup = 0;
	if (start < 0) start = 0;
	if (start >= endup) return -1;
	/* A match must lie wholly in start..endup, endup exclusive. Forward returns the lowest index
	   and reverse the highest: "abcabc" with "bc" gives 1 and 4. An empty sub gives start forward
	   and endup in reverse. */
	if (!reverse) {
		for (i = start; i + n <= endup; i++) {
			if (it_match(p + i, q, n, caseless)) return i;
		}
	} else {
		for (i = endup - n; i >= start; i--) {
			if (it_match(p + i, q, n, caseless)) return i;
		}
	}
	return -1;
}

ilong it_strfind(const ivalue_t *src, const ivalue_t *sub, ilong start, ilong endup)
{
	return it_strfindx(src, sub, start, endup, 0, 0);
}

ilong it_strfindi(const ivalue_t *src, const ivalue_t *sub, ilong start, ilong endup)
{
	return it_strfindx(src, sub, start, endup, 1, 0);
}

ilong it_strrfind(const ivalue_t *src, const ivalue_t *sub, ilong start, ilong endup)
{
	return it_strfindx(src, sub, start, endup, 0, 1);
}

ilong it_strrfindi(const ivalue_t *src, const ivalue_t *sub, ilong start, ilong endup)
{
	return it_strfindx(src, sub, start, endup, 1, 1);
}

/* Searches from start to the end of the source. */
ilong it_strfind2(const ivalue_t *src, const ivalue_t *sub, ilong start)
{
	return it_strfindx(src, sub, start, (ilong)it_size(src), 0, 0);
}

ilong it_strfindi2(const ivalue_t *src, const ivalue_t *sub, ilong start)
{
	return it_strfindx(src, sub, start, (ilong)it_size(src), 1, 0);
}

ilong it_strfindc(const ivalue_t *src, const char *sub, ilong start, ilong endup)
{
	ivalue_t view;
	it_view(&view, sub, (ilong)strlen(sub));
	return it_strfindx(src, &view, start, endup, 0, 0);
}

ilong it_strfindic(const ivalue_t *src, const char *sub, ilong start, ilong endup)
{
	ivalue_t view;
	it_view(&view, sub, (ilong)strlen(sub));
	return it_strfindx(src, &view, start, endup, 1, 0);
}

ilong it_strfindc2(const ivalue_t *src, const char *sub, ilong start)
{
	return it_strfindc(src, sub, start, (ilong)it_size(src));
}

ilong it_strfindic2(const ivalue_t *src, const char *sub, ilong start)
{
	return it_strfindic(src, sub, start, (ilong)it_size(src));
}

ivalue_t *it_strcase(ivalue_t *str, int lower)
{
	int64_t i;
	char *p;
	IMEMDATA_ASSERT(it_type(str) == ITYPE_STR);
	p = it_str(str);
	/* Only ASCII letters change. */
	for (i = 0; i < it_size(str); i++) {
		if (lower && p[i] >= 'A' && p[i] <= 'Z')
			p[i] = (char)(p[i] - 'A' + 'a');
		else if (!lower && p[i] >= 'a' && p[i] <= 'z')
			p[i] = (char)(p[i] - 'a' + 'A');
	}
	/* The bytes were changed in place, so the hashed flag is cleared. */
	str->hashed = 0;
	return str;
}

static void it_append_bytes(ivalue_t *str, const char *data, ilong size)
{
	/* Grows the string first and then copies into the new tail; a zero or negative size changes
	   nothing. */
	int64_t old = it_size(str);
	if (size <= 0) return;
	it_sresize(str, old + size);
	memcpy(it_str(str) + old, data, (size_t)size);
}

ivalue_t *it_strappendl(ivalue_t *str, long long value, int radix)
{
	char text[IXTOA_BUFSIZE];
	IMEMDATA_ASSERT(it_type(str) == ITYPE_STR);
	illtoa(value, text, radix);
	it_append_bytes(str, text, (ilong)strlen(text));
	return str;
}

ivalue_t *it_strappendul(ivalue_t *str, unsigned long long value, int radix)
{
	char text[IXTOA_BUFSIZE];
	IMEMDATA_ASSERT(it_type(str) == ITYPE_STR);
	iulltoa(value, text, radix);
	it_append_bytes(str, text, (ilong)strlen(text));
	return str;
}

ivalue_t *it_strsetl(ivalue_t *str, long long value, int radix)
{
	IMEMDATA_ASSERT(it_type(str) == ITYPE_STR);
	/* Truncating to 0 turns the set into an append to an empty string. */
	it_sresize(str, 0);
	return it_strappendl(str, value, radix);
}

ivalue_t *it_strsetul(ivalue_t *str, unsigned long long value, int radix)
{
	IMEMDATA_ASSERT(it_type(str) == ITYPE_STR);
	it_sresize(str, 0);
	return it_strappendul(str, value, radix);
}

static void it_pad(ivalue_t *str, ilong count, char fill, int left)
{
	int64_t old = it_size(str);
	if (count <= 0) return;
	it_sresize(str, old + count);
	/* Left padding shifts the old bytes up by count with memmove, because the ranges overlap, and
	   then fills the front. */
	if (left) {
		memmove(it_str(str) + count, it_str(str), (size_t)old);
		memset(it_str(str), fill, (size_t)count);
	} else {
		memset(it_str(str) + old, fill, (size_t)count);
	}
}

ivalue_t *it_strljust(ivalue_t *str, ilong width, char fill)
{
	IMEMDATA_ASSERT(it_type(str) == ITYPE_STR);
	/* A width at or below the current size gives a non-positive count, which it_pad ignores. */
	it_pad(str, width - (ilong)it_size(str), fill, 0);
	return str;
}

ivalue_t *it_strrjust(ivalue_t *str, ilong width, char fill)
{
	IMEMDATA_ASSERT(it_type(str) == ITYPE_STR);
	it_pad(str, width - (ilong)it_size(str), fill, 1);
	return str;
}

ivalue_t *it_strmiddle(ivalue_t *str, ilong width, char fill)
{
	ilong rest;
	IMEMDATA_ASSERT(it_type(str) == ITYPE_STR);
	rest = width - (ilong)it_size(str);
	if (rest <= 0) return str;
	/* Half the gap, rounded down, goes on the right and the rest on the left: "ab" padded with '-'
	   to width 7 becomes "ab--" and then "---ab--". */
	it_pad(str, rest / 2, fill, 0);
	it_pad(str, width - (ilong)it_size(str), fill, 1);
	return str;
}

ivalue_t *it_strrep(const ivalue_t *src, ivalue_t *dst, const ivalue_t *find, const ivalue_t *rep,
                    ilong count)
{
	ivalue_t copies[3];
	const ivalue_t *args[3];
	ilong length, n, start, hit, done = 0;
	int i;
	if (src == NULL || dst == NULL || find == NULL || rep == NULL) return NULL;
	if (!IT_IS_STR(src) || !IT_IS_STR(dst) || !IT_IS_STR(find) || !IT_IS_STR(rep)) return NULL;
	/* A zero count or an empty pattern returns a plain copy; a negative count replaces every
	   match. */
	if (count == 0 || it_size(find) == 0) {
		it_cpy(dst, src);
		return dst;
	}
	/* A single-byte replacement edits a copy in place and changes at most count bytes, from the
	   left. */
	if (it_size(find) == 1 && it_size(rep) == 1) {
		char from = it_str(find)[0], to = it_str(rep)[0];
		int64_t k;
		it_cpy(dst, src);
		for (k = 0; k < it_size(dst) && (count < 0 || done < count); k++) {
			if (it_str(dst)[k] == from) {
				it_str(dst)[k] = to;
				done++;
			}
		}
		dst->hashed = 0;
		return dst;
	}
	/* dst is rebuilt from empty: any argument that is dst is read from a copy */
	args[0] = src;
	args[1] = find;
	args[2] = rep;
	for (i = 0; i < 3; i++) {
		it_init(&copies[i], ITYPE_NIL);
		if (args[i] == dst) {
			it_cpy(&copies[i], args[i]);
			args[i] = &copies[i];
		}
	}
	src = args[0];
	find = args[1];
	rep = args[2];
	length = (ilong)it_size(src);
	n = (ilong)it_size(find);
	it_strcpy(dst, "", 0);
	start = 0;
	/* Matches are found left to right without overlap, and text taken from rep is never rescanned:
	   "aaa" with "aa" replaced by "b" gives "ba". */
	while (count < 0 || done < count) {
		hit = it_strfindx(src, find, start, length, 0, 0);
		if (hit < 0) break;
		it_append_bytes(dst, it_str(src) + start, hit - start);
		it_append_bytes(dst, it_str(rep), (ilong)it_size(rep));
		start = hit + n;
		done++;
	}
	it_append_bytes(dst, it_str(src) + start, length - start);
	/* Every copy was initialised, so all three are destroyed whether or not they took a copy. */
	for (i = 0; i < 3; i++) it_destroy(&copies[i]);
	return dst;
}

/*---------------------------------------------------------------------*/
/* string list                                                          */
/*---------------------------------------------------------------------*/
static void itext_list_update(itext_list *list) { list->items = (ivalue_t **)list->vec.data; }

/* Items are separate heap values that start as NIL, so the vector holds only pointers to them. */
static ivalue_t *itext_item_new(void)
{
	ivalue_t *v = (ivalue_t *)imem_alloc(sizeof(ivalue_t));
	if (v != NULL) it_init(v, ITYPE_NIL);
	return v;
}

static void itext_item_free(ivalue_t *v)
{
	it_destroy(v);
	imem_free(v);
}

itext_list *itext_list_create(void)
{
	itext_list *list = (itext_list *)imem_alloc(sizeof(itext_list));
	if (list == NULL) return NULL;
	iv_init(&list->vec, NULL);
	list->items = NULL;
	list->count = 0;
	return list;
}

/* Frees every item, shrinks the vector to 0 and returns how many items there were. */
ilong itext_list_empty(itext_list *list)
{
	ilong i, count = list->count;
	for (i = 0; i < count; i++) itext_item_free(list->items[i]);
	list->count = 0;
	iv_resize(&list->vec, 0);
	return count;
}

void itext_list_free(itext_list *list)
{
	if (list == NULL) return;
	itext_list_empty(list);
	iv_destroy(&list->vec);
	imem_free(list);
}

int itext_list_put(itext_list *list, ilong pos, const ivalue_t *v)
{
	ilong count = list->count, i;
	ivalue_t *item;
	/* A negative position counts from one past the end: with 3 items, -1 appends at 3 and -2
	   inserts at 2. */
	if (pos < 0) pos += count + 1;
	if (pos < 0) pos = 0;
	/* pos + 1 entries must be countable in bytes: a far position cannot grow */
	if ((size_t)pos >= ((size_t)-1) / sizeof(ivalue_t *) - 1) return -1;
	/* A position at or past the end fills the gap with NIL items: with 2 items, position 5 adds
	   NIL items at 2, 3 and 4 and the value at 5, so count becomes 6. */
	if (pos >= count) {
		if (iv_resize(&list->vec, (size_t)(pos + 1) * sizeof(ivalue_t *)) != 0) return -1;
		/* items aliases the vector's data and is reloaded after each growing resize. */
		itext_list_update(list);
		for (i = count; i < pos; i++) {
			list->items[i] = itext_item_new();
			/* On failure the fillers made so far are freed and the vector shrinks back, leaving
			   the list as it was. */
			if (list->items[i] == NULL) {
				while (--i >= count) itext_item_free(list->items[i]);
				iv_resize(&list->vec, (size_t)count * sizeof(ivalue_t *));
				return -2;
			}
		}
		item = itext_item_new();
		if (item == NULL) {
			for (i = count; i < pos; i++) itext_item_free(list->items[i]);
			iv_resize(&list->vec, (size_t)count * sizeof(ivalue_t *));
			return -3;
		}
		list->items[pos] = item;
		list->count = pos + 1;
	} else {
		if (iv_resize(&list->vec, (size_t)(count + 1) * sizeof(ivalue_t *)) != 0) return -1;
		itext_list_update(list);
		item = itext_item_new();
		if (item == NULL) {
			iv_resize(&list->vec, (size_t)count * sizeof(ivalue_t *));
			return -3;
		}
		/* Inserting shifts the tail up one slot into the room made by the resize above. */
		memmove(list->items + pos + 1, list->items + pos, (size_t)(count - pos) * sizeof(ivalue_t *));
		list->items[pos] = item;
		list->count = count + 1;
	}
	/* The value is copied in only once the slot is in place, so every failure above leaves count
	   unchanged. */
	it_cpy(item, v);
	return 0;
}

int itext_list_put_text(itext_list *list, ilong pos, const char *text, ilong len)
{
	ivalue_t view;
	/* A negative len takes the text up to its NUL. */
	it_view(&view, text, len < 0 ? (ilong)strlen(text) : len);
	return itext_list_put(list, pos, &view);
}

int itext_list_append(itext_list *list, const ivalue_t *v) { return itext_list_put(list, -1, v); }

int itext_list_append_text(itext_list *list, const char *text, ilong len)
{
	return itext_list_put_text(list, -1, text, len);
}

ilong itext_list_cut(itext_list *list, ilong pos)
{
	ilong count = list->count;
	if (pos < 0) pos += count + 1;
	/* An out-of-range position removes nothing and returns the unchanged count; otherwise the tail
	   shifts down and the new count is returned. */
	if (pos < 0 || pos >= count) return count;
	itext_item_free(list->items[pos]);
	memmove(list->items + pos, list->items + pos + 1, (size_t)(count - pos - 1) * sizeof(ivalue_t *));
	list->count = count - 1;
	iv_resize(&list->vec, (size_t)list->count * sizeof(ivalue_t *));
	return list->count;
}

/* an item's text: other types read as empty */
static void itext_item_text(const ivalue_t *v, const char **text, ilong *size)
{
	/* Filler items made by itext_list_put are NIL, so they join and export as empty fields. */
	if (it_type(v) == ITYPE_STR) {
		*text = it_str(v);
		*size = (ilong)it_size(v);
	} else {
		*text = "";
		*size = 0;
	}
}

int itext_list_join(const itext_list *list, const char *sep, ilong seplen, ivalue_t *dst)
{
	ivalue_t out;
	ilong i;
	if (seplen < 0) seplen = (ilong)strlen(sep);
	/* The result is built in a local value and copied out at the end, so dst may be one of the
	   list's own items. */
	it_init(&out, ITYPE_STR);
	for (i = 0; i < list->count; i++) {
		const char *text;
		ilong size;
		if (i > 0) it_append_bytes(&out, sep, seplen);
		itext_item_text(list->items[i], &text, &size);
		it_append_bytes(&out, text, size);
	}
	it_cpy(dst, &out);
	it_destroy(&out);
	return 0;
}

itext_list *itext_list_split(const char *text, ilong len, const char *sep, ilong seplen)
{
	itext_list *list = itext_list_create();
	ivalue_t src, set, piece;
	ilong pos = 0;
	if (list == NULL) return NULL;
	it_view(&src, text, len < 0 ? (ilong)strlen(text) : len);
	it_view(&set, sep, seplen < 0 ? (ilong)strlen(sep) : seplen);
	it_init(&piece, ITYPE_STR);
	/* Every byte of sep is a separator on its own: "a,b;c" with ",;" gives a, b and c. An empty
	   text gives one empty item, and a trailing separator gives a trailing empty item. */
	while (it_strsep(&src, &pos, &piece, &set) == 0) {
		if (itext_list_append(list, &piece) != 0) {
			it_destroy(&piece);
			itext_list_free(list);
			return NULL;
		}
	}
	it_destroy(&piece);
	return list;
}

int itext_list_to_csv(const itext_list *list, ivalue_t *dst)
{
	ivalue_t out;
	ilong i;
	it_init(&out, ITYPE_STR);
	for (i = 0; i < list->count; i++) {
		const char *text;
		ilong size, need, written;
		int quote;
		itext_item_text(list->items[i], &text, &size);
		if (i > 0) it_append_bytes(&out, ",", 1);
		/* A field is quoted when it holds a NUL, a double quote or a comma. */
		quote = memchr(text, '\0', (size_t)size) || memchr(text, '"', (size_t)size) ||
		    memchr(text, ',', (size_t)size);
		/* a line of one empty field would read back as no field at all */
		if (list->count == 1 && size == 0) quote = 1;
		if (quote) it_append_bytes(&out, "\"", 1);
		/* istr_cescape runs twice, first with NULL to size the room and then to write, and the
		   string is cut back to what was written. */
		need = istr_cescape(text, size, NULL);
		{
			int64_t old = it_size(&out);
			it_sresize(&out, old + need);
			written = istr_cescape(text, size, it_str(&out) + old);
			it_sresize(&out, old + written);
		}
		if (quote) it_append_bytes(&out, "\"", 1);
	}
	it_cpy(dst, &out);
	it_destroy(&out);
	return 0;
}

itext_list *itext_list_from_csv(const char *text, ilong len)
{
	itext_list *list;
	char *line, *field;
	const char *f;
	ilong pos = 0, flen;
	/* A negative len takes strlen; trailing newlines are then dropped before the fields are read. */
	if (len < 0) len = (ilong)strlen(text);
	while (len > 0 && text[len - 1] == '\n') len--;
	list = itext_list_create();
	if (list == NULL) return NULL;
	/* the field walker reads NUL-terminated text; decoding never grows */
	line = (char *)imem_alloc((size_t)len + 1);
	field = (char *)imem_alloc((size_t)len + 1);
	if (line == NULL || field == NULL) {
		imem_free(line);
		imem_free(field);
		itext_list_free(list);
		return NULL;
	}
	memcpy(line, text, (size_t)len);
	line[len] = 0;
	/* Each field comes from istr_csv_field over the NUL-terminated copy; a field wrapped in double
	   quotes loses them before istr_cunescape decodes it into field. */
	while ((f = istr_csv_field(line, &pos, &flen)) != NULL) {
		ilong size;
		if (flen >= 2 && f[0] == '"' && f[flen - 1] == '"') {
			f++;
			flen -= 2;
		}
		size = istr_cunescape(f, flen, field);
		/* A failed append drops the whole list and returns NULL; an input with no fields returns
		   an empty list. */
		if (itext_list_append_text(list, field, size) != 0) {
			itext_list_free(list);
			list = NULL;
			break;
		}
	}
	imem_free(line);
	imem_free(field);
	return list;
}
