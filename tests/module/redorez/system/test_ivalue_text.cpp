// String value operations and string lists against Python's bytes methods
// and its csv module, over random cases from a fixed seed.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/peer.h"
#include "system/imemdata.h"

namespace {

// An owning string value for the tests.
struct Str {
    // The ivalue_t this wrapper owns: the constructor makes it a string and the destructor
    // releases it once.
    ivalue_t v;
    // Copies with an explicit byte count, so embedded NUL bytes such as those in the CSV
    // round-trip test are kept.
    explicit Str(const std::string& s = "")
    {
        it_init(&v, ITYPE_STR);
        it_strcpy(&v, s.data(), (int64_t)s.size());
    }
    ~Str() { it_destroy(&v); }
    // Copying is deleted because a copied struct would share v, and both destructors would call
    // it_destroy on it.
    Str(const Str&) = delete;
    Str& operator=(const Str&) = delete;
    // Builds the text from pointer and size, not from a terminating NUL, so every byte of the
    // value comes back.
    std::string text() const { return std::string(it_str(&v), (size_t)it_size(&v)); }
};

// Builds the line form that both sides compare: an "x" followed by two lowercase hex digits per
// byte. For example, "a," becomes "x612c" and "" becomes "x". Python's h() drops the "x" and
// decodes the rest, and o() builds the same form, so no field ever holds a space and line.split()
// keeps the fields apart.
std::string hex(const std::string& s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out = "x";  // keeps an empty string a field of its own
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Picks a length uniformly from 0 to max inclusive (max 24 gives 0..24), then fills it with
// characters drawn from alphabet, which must not be empty.
std::string random_text(std::mt19937& rng, const std::string& alphabet, size_t max)
{
    std::string s(rng() % (max + 1), ' ');
    for (auto& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
}

// Runs a Python program over the case lines; one output line per case.
std::vector<std::string> python(const std::string& program, const std::string& cases)
{
    // Names of this process's own: each case runs as a process of its own,
    // side by side with the others and with other checkouts' runs.
    static int runs = 0;
    // The pid and a per-call counter keep file names apart both between processes and between
    // calls in one process.
    const std::string dir =
        ::testing::TempDir() + "lib21_text_" + std::to_string(getpid()) + "_" + std::to_string(runs++);
    const std::string py = dir + "_peer.py", in = dir + "_cases.txt";
    FILE* f = fopen(py.c_str(), "w");
    EXPECT_NE(f, nullptr);
    fputs(program.c_str(), f);
    fclose(f);
    f = fopen(in.c_str(), "w");
    EXPECT_NE(f, nullptr);
    fwrite(cases.data(), 1, cases.size(), f);
    fclose(f);
    bool ok = false;
    // Runs Python with its standard input read from the case file; on failure, the output goes
    // into the failure message.
    std::string out = peer::run(CG_PYTHON3 " " + py + " < " + in, &ok);
    EXPECT_TRUE(ok) << out;
    // Both temporary files are removed whether or not the run succeeded.
    remove(py.c_str());
    remove(in.c_str());
    // Splits the output on line feeds with getline, which drops them; line i answers case line i.
    std::vector<std::string> lines;
    std::istringstream s(out);
    std::string line;
    while (std::getline(s, line)) lines.push_back(line);
    return lines;
}

// Shared Python helpers: h and o convert the hex line form, and cmp reduces a bytes comparison to
// -1, 0 or 1.
const char* kPythonPrelude =
    "import sys, re, csv, io\n"
    "def h(x): return bytes.fromhex(x[1:])\n"
    "def o(b): return 'x' + b.hex()\n"
    "def sign(n): return (n > 0) - (n < 0)\n"
    "def cmp(a, b): return sign((a > b) - (a < b))\n";

// For each random case, the C results are written into one expected line while the case goes to
// Python, which computes the same fields in the same order; the two sets of lines must match one
// by one.
TEST(ItStr, OperationsMatchPythonBytes)
{
    // A fixed seed makes every run generate the same 3000 cases.
    std::mt19937 rng(110);
    const std::string alphabet = "abAB,.x ";
    std::string cases;
    std::vector<std::string> mine;
    for (int i = 0; i < 3000; i++) {
        Str s(random_text(rng, alphabet, 24));
        Str sub(random_text(rng, alphabet, 3));
        // An empty search text would give Python the pattern b'[]' in re.split, which re cannot
        // compile, so it becomes "a".
        if (it_size(&sub.v) == 0) it_strcpy(&sub.v, "a", 1);
        Str rep(random_text(rng, alphabet, 3));
        // Bounds range from -30 to 30, beyond the 0..24 text lengths, so negative and out-of-range
        // bounds are checked against Python's slice clamping.
        long a = (long)(rng() % 61) - 30, b = (long)(rng() % 61) - 30;
        // Python's replace treats -1 as every occurrence and 0 as none, so both ends of the count
        // are covered.
        long count = std::vector<long>{-1, 0, 1, 2, 5}[rng() % 5];
        long width = (long)(rng() % 40);
        std::ostringstream line, want;
        // Field order here, s t r a b count width, is the order the Python program reads f[0] to
        // f[6].
        line << hex(s.text()) << ' ' << hex(sub.text()) << ' ' << hex(rep.text()) << ' ' << a << ' ' << b << ' '
             << count << ' ' << width << '\n';
        cases += line.str();

        Str out;
        // Checked against s[a:b]; for example, s="abcdef" with a=-2 and b=30 gives "ef".
        it_strsub(&s.v, &out.v, a, b);
        want << hex(out.text());
        // The case-insensitive finds are checked against find and rfind on upper-cased copies, and
        // it_strfind2 takes only a start, like s.find(t, a).
        want << ' ' << it_strfind(&s.v, &sub.v, a, b) << ' ' << it_strrfind(&s.v, &sub.v, a, b) << ' '
             << it_strfindi(&s.v, &sub.v, a, b) << ' ' << it_strrfindi(&s.v, &sub.v, a, b) << ' '
             << it_strfind2(&s.v, &sub.v, a);
        it_strrep(&s.v, &out.v, &sub.v, &rep.v, count);
        want << ' ' << hex(out.text());
        // Python prints the same replace result twice, so the in-place call must equal the copying
        // one.
        Str same(s.text());  // source and destination the same value
        it_strrep(&same.v, &same.v, &sub.v, &rep.v, count);
        want << ' ' << hex(same.text());
        // Each operation below changes its value in place, so each one gets its own copy of s.
        Str l(s.text()), r(s.text()), lo(s.text()), up(s.text()), st(s.text());
        it_strljust(&l.v, width, '*');
        it_strrjust(&r.v, width, '*');
        // Flag 1 is checked against lower() and flag 0 against upper().
        it_strcase(&lo.v, 1);
        it_strcase(&up.v, 0);
        // Checked against bytes.strip(t), which removes any byte of t from both ends, not t as a
        // whole.
        it_strstrip(&st.v, &sub.v);
        want << ' ' << hex(l.text()) << ' ' << hex(r.text()) << ' ' << hex(lo.text()) << ' ' << hex(up.text()) << ' '
             << hex(st.text());
        // Python clamps a into 0..len(s), counting negatives from the end, then compares the rest
        // of s with t; only the sign is kept.
        want << ' ' << it_strcmp(&s.v, &sub.v, a) << ' ' << it_stricmp(&s.v, &sub.v, a);
        // Each byte of sub splits, as with Python's character class; adjacent separators give
        // empty pieces, so "a,,b" split on "," gives "a", "" and "b".
        itext_list* pieces = itext_list_split(it_str(&s.v), it_size(&s.v), it_str(&sub.v), it_size(&sub.v));
        ASSERT_NE(pieces, nullptr);
        want << ' ' << pieces->count;
        for (ilong k = 0; k < pieces->count; k++)
            want << ' ' << hex(std::string(it_str(pieces->items[k]), (size_t)it_size(pieces->items[k])));
        itext_list_free(pieces);
        mine.push_back(want.str());
    }
    std::string program = std::string(kPythonPrelude) +
                          "def clampstart(a, n):\n"
                          "  a = a + n if a < 0 else a\n"
                          "  return min(max(a, 0), n)\n"
                          "for line in sys.stdin:\n"
                          "  f = line.split()\n"
                          "  s, t, r = h(f[0]), h(f[1]), h(f[2])\n"
                          "  a, b, count, width = int(f[3]), int(f[4]), int(f[5]), int(f[6])\n"
                          "  S, T = s.upper(), t.upper()\n"
                          "  out = [o(s[a:b]), s.find(t, a, b), s.rfind(t, a, b), S.find(T, a, b), S.rfind(T, a, b),\n"
                          "         s.find(t, a)]\n"
                          "  out += [o(s.replace(t, r, count)), o(s.replace(t, r, count))]\n"
                          "  out += [o(s.ljust(width, b'*')), o(s.rjust(width, b'*')), o(s.lower()), o(s.upper()),\n"
                          "          o(s.strip(t))]\n"
                          "  rest = s[clampstart(a, len(s)):]\n"
                          "  out += [cmp(rest, t), cmp(rest.upper(), T)]\n"
                          "  pieces = re.split(b'[' + re.escape(t) + b']', s)\n"
                          "  out += [len(pieces)] + [o(p) for p in pieces]\n"
                          "  print(' '.join(str(x) for x in out))\n";
    std::vector<std::string> theirs = python(program, cases);
    // The line counts must agree before any line is compared; the first case that differs stops
    // the test and reports its index.
    ASSERT_EQ(theirs.size(), mine.size());
    for (size_t i = 0; i < mine.size(); i++) ASSERT_EQ(mine[i], theirs[i]) << "case " << i;
}

TEST(ItStr, CasesThePythonPeerDoesNotCover)
{
    Str s("abcdef"), out;
    // A start past the end gives an empty result.
    EXPECT_EQ(it_strsub(&s.v, &out.v, 4, 2)->size, 0);
    // With a null source the call returns the destination; with a null destination it returns
    // null.
    EXPECT_EQ(it_strsub(nullptr, &out.v, 0, 1), &out.v);
    EXPECT_EQ(it_strsub(&s.v, nullptr, 0, 1), nullptr);

    Str ab("ab");
    // Extra padding goes to the left: width 5 with 2 bytes leaves 3 pads, 2 on the left and 1 on
    // the right; width 8 with 3 bytes gives 3 and 2.
    EXPECT_EQ(it_strmiddle(&ab.v, 5, '-')->size, 5);
    EXPECT_EQ(ab.text(), "--ab-");
    Str abc("abc");
    EXPECT_EQ(it_strmiddle(&abc.v, 8, '.')->size, 8);
    EXPECT_EQ(abc.text(), "...abc..");

    // bytes compare as signed: 0x80 sorts below 'a'
    Str high("\x80"), low("a");
    EXPECT_EQ(it_strcmp(&high.v, &low.v, 0), -1);
    // The comparison starts at offset 2 of "abcdef", so "cdef" is compared with "cdef".
    EXPECT_EQ(it_strcmpc(&s.v, "cdef", 2), 0);
    EXPECT_EQ(it_stricmpc(&s.v, "CDE", 2), 1);  // the shorter text sorts first

    // separator walk: pieces, then -3 past the end
    Str line("a,b,"), piece;
    // pos carries the walk from call to call: "a,b," gives "a", "b", then an empty piece after the
    // trailing comma, then -3, with piece left empty.
    ilong pos = 0;
    std::vector<std::string> got;
    int r;
    while ((r = it_strsepc(&line.v, &pos, &piece.v, ",")) == 0) got.push_back(piece.text());
    EXPECT_EQ(r, -3);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", ""}));
    EXPECT_EQ(piece.text(), "");
    // An integer value used as the destination, which the separator walk refuses with -2.
    ivalue_t number;
    it_init(&number, ITYPE_INTEGER);
    Str comma(",");
    EXPECT_EQ(it_strsep(&line.v, &pos, &number, &comma.v), -2);
    EXPECT_EQ(it_strsep(nullptr, &pos, &piece.v, &comma.v), -1);
    // With a null position the whole line comes back as a single piece and the call returns 0.
    EXPECT_EQ(it_strsep(&line.v, nullptr, &piece.v, &comma.v), 0);
    EXPECT_EQ(piece.text(), "a,b,");

    // an empty search text copies; replacing into a non-string is refused
    Str empty, x("X");
    EXPECT_EQ(it_strrep(&s.v, &out.v, &empty.v, &x.v, -1)->size, 6);
    EXPECT_EQ(out.text(), "abcdef");
    EXPECT_EQ(it_strrep(&s.v, &number, &x.v, &x.v, -1), nullptr);
    Str axbxc("aXbXc"), yy("YY");
    // A count of 1 replaces only the first "X".
    it_strrep(&axbxc.v, &out.v, &x.v, &yy.v, 1);
    EXPECT_EQ(out.text(), "aYYbXc");
    it_strrep(&axbxc.v, &axbxc.v, &x.v, &axbxc.v, -1);  // rep is the destination too
    // Each "X" became the original "aXbXc": "a" + "aXbXc" + "b" + "aXbXc" + "c".
    EXPECT_EQ(axbxc.text(), "aaXbXcbaXbXcc");
}

TEST(ItStrDeathTest, StringOperationsStopOnAnotherType)
{
    ivalue_t number;
    it_init(&number, ITYPE_INTEGER);
    // The regular expressions escape the parentheses of the assertion text the process dies with.
    EXPECT_DEATH(it_strcase(&number, 1), "it_type\\(str\\) == ITYPE_STR");
    Str s("x");
    EXPECT_DEATH(it_strfind(&number, &s.v, 0, 1), "it_type\\(src\\) == ITYPE_STR");
}

// Radix 2 needs 64 digits, a sign and the NUL: every radix 2 to 36 must fit.
TEST(ItStrNumbers, EveryRadixRoundTripsThroughPython)
{
    std::mt19937_64 rng(36);
    // LLONG_MIN is included because its magnitude does not fit in a long long.
    std::vector<long long> signed_values = {0, 1, -1, LLONG_MIN, LLONG_MAX, (long long)0xFFFFFFFF};
    std::vector<unsigned long long> unsigned_values = {0, ULLONG_MAX, 0xFFFFFFFFull, 1ull << 63};
    for (int i = 0; i < 40; i++) {
        signed_values.push_back((long long)rng());
        // Shifting by 0 to 63 bits spreads the values over every bit length; a shift of 60 leaves
        // at most 4 bits.
        unsigned_values.push_back(rng() >> (rng() % 64));
    }
    std::string cases;
    for (int radix = 2; radix <= 36; radix++) {
        for (long long v : signed_values) {
            Str s("n=");
            // Appending after "n=" must give the prefix plus exactly what setl leaves, and setl
            // replaces all of "junk".
            it_strappendl(&s.v, v, radix);
            Str t("junk");
            it_strsetl(&t.v, v, radix);
            ASSERT_EQ(s.text(), "n=" + t.text());
            // Each case is radix, text and decimal value; Python parses the text in that radix and
            // also requires lowercase digits.
            cases += std::to_string(radix) + " " + t.text() + " " + std::to_string(v) + "\n";
        }
        for (unsigned long long v : unsigned_values) {
            Str t("junk");
            it_strsetul(&t.v, v, radix);
            Str s("");
            it_strappendul(&s.v, v, radix);
            ASSERT_EQ(s.text(), t.text());
            cases += std::to_string(radix) + " " + t.text() + " " + std::to_string(v) + "\n";
        }
    }
    std::vector<std::string> verdicts = python(
        "import sys\n"
        "for line in sys.stdin:\n"
        "  radix, text, value = line.split()\n"
        "  ok = int(text, int(radix)) == int(value) and text == text.lower()\n"
        "  print('ok' if ok else 'bad ' + line.strip())\n",
        cases);
    // Without this check, an empty output would pass the loop below.
    ASSERT_FALSE(verdicts.empty());
    for (const auto& v : verdicts) ASSERT_EQ(v, "ok");
}

// Non-string entries show as "<nil>", so gaps left in a list can be seen.
std::vector<std::string> items_of(const itext_list* list)
{
    std::vector<std::string> out;
    for (ilong i = 0; i < list->count; i++) {
        const ivalue_t* v = list->items[i];
        out.push_back(it_type(v) == ITYPE_STR ? std::string(it_str(v), (size_t)it_size(v)) : "<nil>");
    }
    return out;
}

TEST(ItextList, PutCutJoinAndEmpty)
{
    itext_list* list = itext_list_create();
    ASSERT_NE(list, nullptr);
    // Putting at position 3 of an empty list fills positions 0 to 2 with non-string entries.
    ASSERT_EQ(itext_list_put_text(list, 3, "d", -1), 0);
    EXPECT_EQ(items_of(list), (std::vector<std::string>{"<nil>", "<nil>", "<nil>", "d"}));
    itext_list_empty(list);
    itext_list_append_text(list, "b", -1);
    // A length of 1 and the length of -1 used above both give a one-byte item here.
    itext_list_append_text(list, "c", 1);
    itext_list_put_text(list, 0, "a", -1);
    itext_list_put_text(list, -2, "c-", -1);  // before the last item
    EXPECT_EQ(items_of(list), (std::vector<std::string>{"a", "b", "c-", "c"}));
    ASSERT_EQ(itext_list_put_text(list, -10, "<", -1), 0);  // before the front: the front
    // The "<" put at the front is removed here, and cut returns the number of items left: 4.
    EXPECT_EQ(itext_list_cut(list, 0), 4);

    // Each row gives a position to cut, the count expected back, and the items left afterward.
    struct {
        ilong pos;
        ilong count;
        std::vector<std::string> left;
    } cuts[] = {
        {-1, 4, {"a", "b", "c-", "c"}},  // one past the end: nothing
        {9, 4, {"a", "b", "c-", "c"}},
        {-2, 3, {"a", "b", "c-"}},
        {0, 2, {"b", "c-"}},
    };
    for (const auto& c : cuts) {
        EXPECT_EQ(itext_list_cut(list, c.pos), c.count) << c.pos;
        EXPECT_EQ(items_of(list), c.left) << c.pos;
    }
    ivalue_t number;
    it_init(&number, ITYPE_INTEGER);
    it_setint(&number, 5);
    itext_list_append(list, &number);
    Str joined;
    EXPECT_EQ(itext_list_join(list, ", ", -1, &joined.v), 0);
    EXPECT_EQ(joined.text(), "b, c-, ");  // other types join as empty text
    // Returns the number of items removed.
    EXPECT_EQ(itext_list_empty(list), 3);
    EXPECT_EQ(list->count, 0);
    itext_list_free(list);

    // Splitting empty text gives one empty item, while reading empty CSV text below gives no items
    // at all.
    itext_list* one = itext_list_split("", 0, ",", 1);
    EXPECT_EQ(items_of(one), (std::vector<std::string>{""}));
    itext_list_free(one);
}

TEST(ItextList, PositionTooFarToCountIsRefused)
{
    // Entries for such a position do not fit in a size in bytes: the
    // storage cannot grow, and nothing may be written past what it holds.
    const ilong limit = (ilong)(SIZE_MAX / sizeof(ivalue_t*)) - 1;
    // Every position from just below the size limit up to LONG_MAX must be refused and leave the
    // list as it was.
    const ilong positions[] = {limit, limit + 2, (ilong)1 << 62, LONG_MAX};
    itext_list* list = itext_list_create();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(itext_list_append_text(list, "a", -1), 0);
    for (ilong pos : positions) {
        EXPECT_EQ(itext_list_put_text(list, pos, "x", -1), -1) << pos;
        EXPECT_EQ(items_of(list), (std::vector<std::string>{"a"})) << pos;
    }
    // A refused put leaves the list usable: appending still works.
    ASSERT_EQ(itext_list_append_text(list, "b", -1), 0);
    EXPECT_EQ(items_of(list), (std::vector<std::string>{"a", "b"}));
    itext_list_free(list);
}

// Appends with explicit sizes so NUL bytes survive; the caller frees the list.
itext_list* list_from(const std::vector<std::string>& items)
{
    itext_list* list = itext_list_create();
    for (const auto& s : items) itext_list_append_text(list, s.data(), (ilong)s.size());
    return list;
}

std::string csv_of(const itext_list* list)
{
    Str out;
    // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns
    // a value.
    EXPECT_EQ(itext_list_to_csv(list, &out.v), 0);
    return out.text();
}

// Items of plain text, commas, quotes and spaces: the same line as Python's
// writer, which reads back the same; its lines read back the same here.
TEST(ItextListCsv, LinesMatchPythonsCsvModule)
{
    // Lists of 0 to 4 items, each item 0 to 6 characters of a, b, space, comma and quote.
    std::mt19937 rng(4114);
    std::string cases;
    std::vector<std::vector<std::string>> lists;
    std::vector<std::string> lines;
    for (int i = 0; i < 1500; i++) {
        std::vector<std::string> items(rng() % 5);
        for (auto& s : items) s = random_text(rng, "ab ,\"", 6);
        itext_list* list = list_from(items);
        lines.push_back(csv_of(list));
        itext_list_free(list);
        lists.push_back(items);
        // Case line: the item count followed by the hex items; the writer program uses only the
        // items.
        cases += std::to_string(items.size());
        for (const auto& s : items) cases += " " + hex(s);
        cases += "\n";
    }
    std::vector<std::string> theirs = python(std::string(kPythonPrelude) +
                                                 "for line in sys.stdin:\n"
                                                 "  f = line.split()\n"
                                                 "  items = [h(x).decode() for x in f[1:]]\n"
                                                 "  buf = io.StringIO()\n"
                                                 "  csv.writer(buf, lineterminator='').writerow(items)\n"
                                                 "  text = buf.getvalue()\n"
                                                 "  print(o(text.encode()))\n",
                                             cases);
    ASSERT_EQ(theirs.size(), lists.size());
    std::string mine_cases;
    for (size_t i = 0; i < lists.size(); i++) {
        // The line must match Python's writer byte for byte, and reading it back here must give
        // the items.
        ASSERT_EQ(theirs[i], hex(lines[i])) << "case " << i;
        itext_list* back = itext_list_from_csv(lines[i].data(), (ilong)lines[i].size());
        ASSERT_NE(back, nullptr);
        ASSERT_EQ(items_of(back), lists[i]) << lines[i];
        itext_list_free(back);
        mine_cases += hex(lines[i]) + "\n";
    }
    // and Python's reader gets our items back
    std::vector<std::string> read = python(std::string(kPythonPrelude) +
                                               "for line in sys.stdin:\n"
                                               "  text = h(line.strip()).decode()\n"
                                               "  rows = list(csv.reader([text])) if text else [[]]\n"
                                               "  print(len(rows[0]), ' '.join(o(x.encode()) for x in rows[0]))\n",
                                           mine_cases);
    ASSERT_EQ(read.size(), lists.size());
    for (size_t i = 0; i < lists.size(); i++) {
        // Python prints the count, a space, then the items, so zero items is expected as "0 ".
        std::string want = std::to_string(lists[i].size()) + " ";
        for (size_t k = 0; k < lists[i].size(); k++) want += (k ? " " : "") + hex(lists[i][k]);
        ASSERT_EQ(read[i], want) << "case " << i;
    }
}

// Any bytes, control characters and backslashes included, come back whole.
TEST(ItextListCsv, AnyItemsRoundTrip)
{
    // The NUL is appended separately because building a std::string from a literal stops at the
    // first NUL.
    std::mt19937 rng(17);
    std::string alphabet = "a,\"\\\n\r\t x'\x01\xff";
    alphabet += '\0';
    for (int i = 0; i < 3000; i++) {
        std::vector<std::string> items(rng() % 6);
        for (auto& s : items) s = random_text(rng, alphabet, 8);
        if (items.empty()) continue;  // no items and one empty item: see below
        itext_list* list = list_from(items);
        std::string line = csv_of(list);
        // The written line holds no raw line feed or NUL byte, so those bytes must be written in
        // some other form.
        EXPECT_EQ(line.find('\n'), std::string::npos);
        EXPECT_EQ(line.find('\0'), std::string::npos);
        line += "\n\n";  // trailing line feeds are dropped
        itext_list* back = itext_list_from_csv(line.data(), (ilong)line.size());
        ASSERT_NE(back, nullptr);
        ASSERT_EQ(items_of(back), items) << hex(line);
        itext_list_free(back);
        itext_list_free(list);
    }
    itext_list* lone = list_from({""});
    // One empty item is written as a quoted empty field, which is what tells it apart from no
    // items; empty text reads back as zero items.
    EXPECT_EQ(csv_of(lone), "\"\"");
    itext_list* back = itext_list_from_csv("\"\"", -1);
    EXPECT_EQ(items_of(back), std::vector<std::string>{""});
    itext_list_free(back);
    itext_list_free(lone);
    itext_list* none = itext_list_from_csv("", -1);
    EXPECT_EQ(none->count, 0);
    itext_list_free(none);
}

}  // namespace
