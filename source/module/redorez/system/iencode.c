/* Base64 and Base32 (RFC 4648) and Base16 with upper-case digits. */
#include "system/imemdata.h"
#include "system/imemdata_assert.h"

#include <string.h>

/* Each index 0..63 maps to its character; b64_value gives the inverse mapping. */
static const char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static const char b32_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
static const char b16_alphabet[] = "0123456789ABCDEF";

/* length of a text given with a negative length (NUL-terminated) */
static ilong itext_size(const char *src, ilong size) { return size < 0 ? (ilong)strlen(src) : size; }

/* room for the characters, a line break every 76 and the NUL */
static ilong iencode_room(ilong n) { return n + (n - 1) / 76 + 1; }

ilong ibase64_encode(const void *src, ilong size, char *out)
{
	const unsigned char *p = (const unsigned char *)src;
	ilong i, n = 0;
	/* For an empty input, a NUL is written when there is a buffer and 0 is returned; with no
	   buffer the result is 1, room for the NUL alone. */
	if (size <= 0) {
		if (out != NULL) out[0] = 0;
		return out == NULL ? 1 : 0;
	}
	/* Size query: 10 bytes give (10+2)/3*4 = 16 characters, and iencode_room turns that into 16 +
	   15/76 + 1 = 17. */
	if (src == NULL || out == NULL) return iencode_room((size + 2) / 3 * 4);
	/* Each full group of 3 bytes becomes a 24-bit word that is split into four 6-bit indices, high
	   bits first. */
	for (i = 0; i + 2 < size; i += 3) {
		unsigned long w = ((unsigned long)p[i] << 16) | ((unsigned long)p[i + 1] << 8) | p[i + 2];
		out[n++] = b64_alphabet[(w >> 18) & 63];
		out[n++] = b64_alphabet[(w >> 12) & 63];
		out[n++] = b64_alphabet[(w >> 6) & 63];
		out[n++] = b64_alphabet[w & 63];
	}
	/* One leftover byte gives two characters and "==", two leftover bytes give three characters
	   and "=". */
	if (size - i == 1) {
		unsigned long w = (unsigned long)p[i] << 16;
		out[n++] = b64_alphabet[(w >> 18) & 63];
		out[n++] = b64_alphabet[(w >> 12) & 63];
		out[n++] = '=';
		out[n++] = '=';
	} else if (size - i == 2) {
		unsigned long w = ((unsigned long)p[i] << 16) | ((unsigned long)p[i + 1] << 8);
		out[n++] = b64_alphabet[(w >> 18) & 63];
		out[n++] = b64_alphabet[(w >> 12) & 63];
		out[n++] = b64_alphabet[(w >> 6) & 63];
		out[n++] = '=';
	}
	out[n] = 0;
	return n;
}

/* 0..63 for the alphabet, 64 for '=', -1 for anything else */
static int b64_value(unsigned char c)
{
	if (c >= 'A' && c <= 'Z') return c - 'A';
	if (c >= 'a' && c <= 'z') return c - 'a' + 26;
	if (c >= '0' && c <= '9') return c - '0' + 52;
	if (c == '+') return 62;
	if (c == '/') return 63;
	if (c == '=') return 64;
	return -1;
}

ilong ibase64_decode(const char *src, ilong size, void *out)
{
	unsigned char *dst = (unsigned char *)out;
	ilong i = 0, n = 0;
	int q[4];
	/* Estimates 3 bytes per 4 characters with slack: 8 characters give (8+7)/4*3 = 9. */
	if (src == NULL) return size > 0 ? (size + 7) / 4 * 3 : 0;
	size = itext_size(src, size);
	if (size == 0) return 0;
	if (out == NULL) return (size + 7) / 4 * 3;
	for (;;) {
		int k = 0;
		while (k < 4) {
			int v;
			while (i < size && (v = b64_value((unsigned char)src[i])) < 0) i++;
			if (i >= size) break;
			q[k++] = v;
			i++;
			/* A '=' in the third place ends the quartet early, so "xx==" is read as three symbols. */
			if (k == 3 && q[2] == 64) break;
		}
		/* Fewer than two symbols cannot form a byte, so decoding stops there. */
		if (k < 2) break;
		/* '=' counts as 0 in the first two places */
		if (q[0] == 64) q[0] = 0;
		if (q[1] == 64) q[1] = 0;
		if (k == 2) break;
		/* "xx=" with padding yields one byte from the first 12 bits. */
		if (q[2] == 64) {
			dst[n++] = (unsigned char)((q[0] << 2) | (q[1] >> 4));
			break;
		}
		if (k == 3) break;
		/* "xxx=" yields two bytes from the first 18 bits. */
		if (q[3] == 64) {
			dst[n++] = (unsigned char)((q[0] << 2) | (q[1] >> 4));
			dst[n++] = (unsigned char)(((q[1] & 15) << 4) | (q[2] >> 2));
			break;
		}
		/* A full quartet yields three bytes, and the loop goes on to the next one. */
		dst[n++] = (unsigned char)((q[0] << 2) | (q[1] >> 4));
		dst[n++] = (unsigned char)(((q[1] & 15) << 4) | (q[2] >> 2));
		dst[n++] = (unsigned char)(((q[2] & 3) << 6) | q[3]);
	}
	return n;
}

ilong ibase32_encode(const void *src, ilong size, char *out)
{
	const unsigned char *p = (const unsigned char *)src;
	ilong i, n = 0;
	unsigned long buffer = 0;
	int bits = 0;
	if (size <= 0) {
		if (out != NULL) out[0] = 0;
		return out == NULL ? 1 : 0;
	}
	/* Size query: 8 characters per 5 bytes rounded up, so 6 bytes give 16 characters and room for
	   17. */
	if (src == NULL || out == NULL) return iencode_room((size + 4) / 5 * 8);
	for (i = 0; i < size; i++) {
		/* Bits collect in buffer and each 5 available bits emit one character from the top;
		   masking to the unsent bits keeps buffer under 13 bits. */
		buffer = (buffer << 8) | p[i];
		bits += 8;
		while (bits >= 5) {
			unsigned long word = (buffer >> (bits - 5)) & 31;
			IMEMDATA_ASSERT(word < 32);
			out[n++] = b32_alphabet[word];
			bits -= 5;
		}
		buffer &= (1ul << bits) - 1;
	}
	/* Leftover bits are padded with zeros on the right into a last symbol: one byte leaves 3 bits,
	   which are shifted left by 2. */
	if (bits > 0) {
		unsigned long word = (buffer << (5 - bits)) & 31;
		IMEMDATA_ASSERT(word < 32);
		out[n++] = b32_alphabet[word];
	}
	while (n % 8 != 0) out[n++] = '=';
	out[n] = 0;
	return n;
}

ilong ibase32_decode(const char *src, ilong size, void *out)
{
	unsigned char *dst = (unsigned char *)out;
	unsigned long buffer = 0;
	int bits = 0;
	ilong i, n = 0;
	if (src == NULL) return size > 0 ? (size + 15) / 8 * 5 : 0;
	size = itext_size(src, size);
	if (out == NULL) return (size + 15) / 8 * 5;
	for (i = 0; i < size; i++) {
		unsigned char c = (unsigned char)src[i];
		int v;
		/* Lower-case letters decode like upper-case ones; '=' and any other character are skipped,
		   so padding needs no special case. */
		if (c >= 'A' && c <= 'Z')
			v = c - 'A';
		else if (c >= 'a' && c <= 'z')
			v = c - 'a';
		else if (c >= '2' && c <= '7')
			v = c - '2' + 26;
		else
			continue;
		buffer = (buffer << 5) | (unsigned long)v;
		bits += 5;
		/* A byte is written each time 8 bits are collected; fewer than 8 bits left at the end give
		   no byte. */
		if (bits >= 8) {
			dst[n++] = (unsigned char)(buffer >> (bits - 8));
			bits -= 8;
			buffer &= (1ul << bits) - 1;
		}
	}
	return n;
}

ilong ibase16_encode(const void *src, ilong size, char *out)
{
	const unsigned char *p = (const unsigned char *)src;
	ilong i;
	/* For an empty input this returns 0 and writes nothing; this encoder never writes a NUL. */
	if (size <= 0) return 0;
	if (src == NULL || out == NULL) return size * 2;
	for (i = 0; i < size; i++) {
		/* Writes the high nibble first, in upper-case digits. */
		out[2 * i] = b16_alphabet[p[i] >> 4];
		out[2 * i + 1] = b16_alphabet[p[i] & 15];
	}
	return size * 2;
}

ilong ibase16_decode(const char *src, ilong size, void *out)
{
	unsigned char *dst = (unsigned char *)out;
	ilong i, n = 0;
	/* high holds the first digit of a pair, or -1 when no digit is waiting; an odd last digit is
	   dropped. */
	int high = -1;
	if (src == NULL) return size > 0 ? size / 2 : 0;
	size = itext_size(src, size);
	if (out == NULL) return size / 2;
	for (i = 0; i < size; i++) {
		/* Non-hex characters are skipped, so "0A 0B" decodes to two bytes. */
		unsigned char c = (unsigned char)src[i];
		int v;
		if (c >= '0' && c <= '9')
			v = c - '0';
		else if (c >= 'A' && c <= 'F')
			v = c - 'A' + 10;
		else if (c >= 'a' && c <= 'f')
			v = c - 'a' + 10;
		else
			continue;
		if (high < 0) {
			high = v;
		} else {
			dst[n++] = (unsigned char)(high * 16 + v);
			high = -1;
		}
	}
	return n;
}
