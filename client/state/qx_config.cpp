// Configuration store, file reader and stream-URL parser.
#include "state/qx_config.h"

#include <climits>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <vector>

#include "system/cxlog.h"

namespace {

// fgets fills at most 8191 characters and a terminator per read, so a longer line reaches
// ParseLine as several pieces, each parsed as a line of its own.
constexpr size_t kLineBuffer = 8192;

// Files being loaded, outermost first: an include of one of them is a cycle.
std::vector<std::string> g_loading;

// realpath resolves relative parts and links, so two spellings of one file compare equal in the
// include-cycle check; when it fails, as for a missing file, the path comes back as given and
// fopen then reports the failure.
std::string CanonicalPath(const std::string& path)
{
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr) return resolved;
    return path;
}

// With no buffer the text is strdup'ed and the caller must free it; a size of 0 leaves the buffer
// untouched; otherwise the copy is cut to size - 1 and terminated, so "abcdef" into 4 bytes gives
// "abc".
char* CopyOut(const std::string& text, char* buffer, size_t size)
{
    if (buffer == nullptr) return strdup(text.c_str());
    if (size == 0) return buffer;
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.c_str(), n);
    buffer[n] = '\0';
    return buffer;
}

// Leading blanks skipped; a leading '[' empties the field; then cut at the
// first '#', the first ';', the first "//"-starting '/', and trim the end.
std::string CleanField(const std::string& raw)
{
    size_t start = 0;
    while (start < raw.size() && std::isspace(static_cast<unsigned char>(raw[start]))) ++start;
    // A key or value starting with '[' counts as empty, and ParseLine then skips the whole line.
    if (start < raw.size() && raw[start] == '[') return std::string();
    std::string text = raw.substr(start);
    size_t cut = text.find('#');
    if (cut != std::string::npos) text.resize(cut);
    cut = text.find(';');
    if (cut != std::string::npos) text.resize(cut);
    cut = text.find('/');
    // Only the first '/' is checked: "a/b//c" is kept whole, since the first '/' is followed by
    // 'b'.
    if (cut != std::string::npos && cut + 1 < text.size() && text[cut + 1] == '/') text.resize(cut);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

// Base 0 takes "0x10" as 16 and "010" as 8; text with no leading number gives 0.
long ParseLong(const std::string& text, size_t limit)
{
    std::string head = text.substr(0, limit);
    return std::strtol(head.c_str(), nullptr, 0);
}

// Each number is read where the previous one ended, leading blanks skipped, from the first 1023
// characters; the first non-number stops the walk, and the count stored is returned, so "1 2 x 3"
// with room for 4 gives 2.
int ParseInts(const std::string& text, int* values, int count)
{
    std::string head = text.substr(0, 1023);
    const char* p = head.c_str();
    int n = 0;
    while (n < count) {
        char* end = nullptr;
        long v = std::strtol(p, &end, 0);
        if (end == p) break;
        values[n++] = static_cast<int>(v);
        p = end;
    }
    return n;
}

// The trailing slash is kept, so "conf/a.conf" gives "conf/"; with no slash the result is empty
// and an include resolves against the working folder.
std::string FolderOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Declared ahead because ParseLine and LoadFile call each other through includes.
int LoadFile(const std::string& path);

// One "key = value" text of a file (or of a single option).
int ParseLine(const std::string& source, int lineNumber, const std::string& line)
{
    size_t eq = line.find('=');
    // A line without '=', or with '=' as its last character, is skipped and counts as success.
    if (eq == std::string::npos || eq + 1 >= line.size()) return 0;
    std::string key = CleanField(line.substr(0, eq));
    std::string value = CleanField(line.substr(eq + 1));
    if (key.empty() || value.empty()) return 0;

    // An included file is taken relative to the including file's folder unless it starts with '/';
    // any failure inside it, including a cycle, fails this line and so the whole outer load.
    if (key == "include") {
        std::string target = value[0] == '/' ? value : FolderOf(source) + value;
        CXLogInfo("# include: %s", target.c_str());
        return LoadFile(target) < 0 ? -1 : 0;
    }
    // "name[sub] = value" stores sub under name's map, leaving name's plain value as it is; a
    // missing ']', an empty sub or text after ']' fails the load.
    size_t open = key.find('[');
    if (open != std::string::npos) {
        size_t close = key.find(']', open);
        if (close == std::string::npos) {
            CXLogError("# %s:%d: malformed option (%s without right bracket).", source.c_str(), lineNumber,
                       key.c_str());
            return -1;
        }
        if (close == open + 1) {
            CXLogError("# %s:%d: malformed option (%s without a key).", source.c_str(), lineNumber, key.c_str());
            return -1;
        }
        if (close + 1 != key.size()) {
            CXLogError("# %s:%d: malformed option (%s?).", source.c_str(), lineNumber, key.c_str());
            return -1;
        }
        std::string name = key.substr(0, open);
        std::string sub = key.substr(open + 1, close - open - 1);
        qx_config_mapset(name.c_str(), sub.c_str(), value.c_str());
        return 0;
    }
    // A plain key replaces its value and empties its map; the echo shows a secret key's value
    // masked.
    qx_config_set(key.c_str(), value.c_str());
    std::printf("qx_vars: %s = %s\n", key.c_str(),
                qx_config_is_secret_key(key.c_str()) ? qx_mask_secret(value.c_str()).c_str() : value.c_str());
    return 0;
}

// Returns the lines read, pieces of long lines included, or -1; reading stops at the first failing
// line. The cycle check runs before the open, and the path stays on g_loading only while its lines
// are being parsed.
int LoadFile(const std::string& path)
{
    std::string canonical = CanonicalPath(path);
    for (const std::string& open : g_loading) {
        if (open == canonical) {
            CXLogError("# %s: include cycle, the file is already being loaded.", path.c_str());
            return -1;
        }
    }
    FILE* fp = std::fopen(path.c_str(), "r");
    if (fp == nullptr) return -1;
    g_loading.push_back(canonical);
    char buffer[kLineBuffer];
    int lines = 0;
    int result = 0;
    // A line longer than the buffer is read in pieces, each a line of its own.
    while (std::fgets(buffer, sizeof buffer, fp) != nullptr) {
        ++lines;
        if (ParseLine(path, lines, buffer) < 0) {
            result = -1;
            break;
        }
    }
    std::fclose(fp);
    g_loading.pop_back();
    return result < 0 ? -1 : lines;
}

ConfigVar* Find(const char* key)
{
    // A null key finds nothing rather than reaching the store.
    if (key == nullptr) return nullptr;
    auto it = qx_vars().vars.find(key);
    return it == qx_vars().vars.end() ? nullptr : &it->second;
}

const std::string* FindSub(const char* key, const char* mapKey)
{
    ConfigVar* var = Find(key);
    if (var == nullptr || mapKey == nullptr) return nullptr;
    auto it = var->map.find(mapKey);
    return it == var->map.end() ? nullptr : &it->second;
}

}  // namespace

QxVars& qx_vars()
{
    // Never destroyed: threads may still use it while the process ends.
    static QxVars* store = new QxVars();
    return *store;
}

// Matching ignores case and looks for either word anywhere, so "DbPassword" and "PASSWD" are both
// secret.
bool qx_config_is_secret_key(const char* key)
{
    if (key == nullptr) return false;
    std::string lower(key);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("passwd") != std::string::npos || lower.find("password") != std::string::npos;
}

std::string qx_mask_secret(const char* secret)
{
    // Only the length shows: "abc" gives "<hidden, 3 bytes>", and null gives 0 bytes.
    return "<hidden, " + std::to_string(secret ? std::strlen(secret) : 0) + " bytes>";
}

int qx_init(const char* configPath, const char* url)
{
    // Seeds rand from the clock; the file is loaded before the URL, so keys the URL sets replace
    // the file's. A null argument skips its step, and the first failure returns -1.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    if (configPath != nullptr && qx_config_load(configPath) < 0) {
        CXLogError("GA: cannot load configuration file '%s'", configPath);
        return -1;
    }
    if (url != nullptr && qx_config_parse_url(url) < 0) {
        CXLogError("GA: invalid URL '%s'", url);
        return -1;
    }
    return 0;
}

void qx_deinit() {}

int qx_config_load(const char* path)
{
    if (path == nullptr) return -1;
    // Returns the line count of the file, or -1.
    return LoadFile(path);
}

int qx_config_parse_option(const char* source, int lineNumber, const char* text)
{
    if (text == nullptr) return -1;
    // One option is parsed like a file line, so an include in it resolves against the folder of
    // source, or the working folder when source is null.
    return ParseLine(source ? source : "", lineNumber, text);
}

int qx_config_parse_url(const char* url)
{
    if (url == nullptr) return -1;
    const char* rest = nullptr;
    const char* live555 = nullptr;
    // Schemes are matched without regard to case; rtsp sets the live555 key to "true", the other
    // scheme to "false".
    if (strncasecmp(url, "rtsp://", 7) == 0) {
        rest = url + 7;
        live555 = "true";
    } else if (strncasecmp(url, "vantor://", 9) == 0) {
        rest = url + 9;
        live555 = "false";
    } else {
        return -1;
    }
    // At most 1023 characters after the scheme are looked at; the host runs to the first ':' or
    // '/', so "h:8554/x" gives host "h" and port "8554".
    std::string after(rest, strnlen(rest, 1023));
    size_t end = after.find_first_of(":/");
    std::string host = after.substr(0, end);
    // A URL without a host names no game host to connect to.
    if (host.empty()) return -1;
    qx_config_set("media-protocol-live555", live555);
    qx_config_set("server-url", url);
    qx_config_set("server-name", host.c_str());
    // Up to 63 leading digits become the port; ":abc" stores an empty port, and no ':' keeps any
    // port already set.
    if (end != std::string::npos && after[end] == ':') {
        std::string port;
        for (size_t i = end + 1;
             i < after.size() && port.size() < 63 && std::isdigit(static_cast<unsigned char>(after[i])); ++i)
            port += after[i];
        qx_config_set("server-port", port.c_str());
    }
    return 0;
}

void qx_config_set(const char* key, const char* value)
{
    if (key == nullptr) return;
    ConfigVar& var = qx_vars().vars[key];
    // A null value is stored as empty; the map is emptied and its walk cursor moved to the end, so
    // a map walk in progress ends.
    var.value = value ? value : "";
    var.map.clear();
    var.cursor = var.map.end();
}

void qx_config_clear()
{
    qx_vars().vars.clear();
    // The walk cursor goes to the end, so iteration yields nothing until qx_config_iter_reset.
    qx_vars().cursor = qx_vars().vars.end();
}

char* qx_config_get_string(const char* key, char* buffer, size_t size)
{
    ConfigVar* var = Find(key);
    return var ? CopyOut(var->value, buffer, size) : nullptr;
}

long qx_config_get_int(const char* key)
{
    ConfigVar* var = Find(key);
    // An absent key and a non-numeric value both give 0; only the first 63 characters are parsed.
    return var ? ParseLong(var->value, 63) : 0;
}

double qx_config_get_double(const char* key)
{
    ConfigVar* var = Find(key);
    return var ? std::strtod(var->value.c_str(), nullptr) : 0.0;
}

int qx_config_get_ints(const char* key, int* values, int count)
{
    ConfigVar* var = Find(key);
    return (var && values) ? ParseInts(var->value, values, count) : 0;
}

int qx_config_parse_bool(const char* text, int defaultValue)
{
    // Only whole words match, ignoring case; anything else, an empty text included, gives
    // defaultValue.
    if (text == nullptr) return defaultValue;
    static const char* const yes[] = {"true", "1", "y", "yes", "enabled", "enable"};
    static const char* const no[] = {"false", "0", "n", "no", "disabled", "disable"};
    for (const char* word : yes)
        if (strcasecmp(text, word) == 0) return 1;
    for (const char* word : no)
        if (strcasecmp(text, word) == 0) return 0;
    return defaultValue;
}

int qx_config_get_bool(const char* key, int defaultValue)
{
    ConfigVar* var = Find(key);
    if (var == nullptr) return defaultValue;
    return qx_config_parse_bool(var->value.substr(0, 63).c_str(), defaultValue);
}

int qx_config_is_map(const char* key)
{
    ConfigVar* var = Find(key);
    // A key holding only a plain value is no map.
    return var && !var->map.empty() ? 1 : 0;
}

int qx_config_map_size(const char* key)
{
    ConfigVar* var = Find(key);
    return var ? static_cast<int>(var->map.size()) : 0;
}

int qx_config_has_mapkey(const char* key, const char* mapKey) { return FindSub(key, mapKey) ? 1 : 0; }

char* qx_config_mapget_string(const char* key, const char* mapKey, char* buffer, size_t size)
{
    // A lookup never adds the sub-key: an absent one reads like an empty one.
    const std::string* value = FindSub(key, mapKey);
    return (value == nullptr || value->empty()) ? nullptr : CopyOut(*value, buffer, size);
}

long qx_config_mapget_int(const char* key, const char* mapKey)
{
    const std::string* value = FindSub(key, mapKey);
    return value ? ParseLong(*value, 63) : 0;
}

int qx_config_mapget_ints(const char* key, const char* mapKey, int* values, int count)
{
    const std::string* value = FindSub(key, mapKey);
    return (value && values) ? ParseInts(*value, values, count) : 0;
}

double qx_config_mapget_double(const char* key, const char* mapKey)
{
    const std::string* value = FindSub(key, mapKey);
    return value ? std::strtod(value->c_str(), nullptr) : 0.0;
}

int qx_config_mapget_bool(const char* key, const char* mapKey, int defaultValue)
{
    const std::string* value = FindSub(key, mapKey);
    return value ? qx_config_parse_bool(value->substr(0, 63).c_str(), defaultValue) : defaultValue;
}

void qx_config_mapset(const char* key, const char* mapKey, const char* value)
{
    if (key == nullptr || mapKey == nullptr) return;
    // Creates the key when absent, with an empty plain value, and replaces any value the sub-key
    // had.
    qx_vars().vars[key].map[mapKey] = value ? value : "";
}

void qx_config_mapreset(const char* key)
{
    // Starts a map walk: qx_config_mapkey and qx_config_mapvalue read the current entry,
    // qx_config_mapnextkey steps to the next.
    if (ConfigVar* var = Find(key)) var->cursor = var->map.begin();
}

const char* qx_config_mapkey(const char* key, char* buffer, size_t size)
{
    ConfigVar* var = Find(key);
    if (var == nullptr || var->cursor == var->map.end()) return nullptr;
    // Without a buffer the pointer returned points into the store's own key text, not a copy.
    return buffer ? CopyOut(var->cursor->first, buffer, size) : var->cursor->first.c_str();
}

const char* qx_config_mapvalue(const char* key, char* buffer, size_t size)
{
    ConfigVar* var = Find(key);
    if (var == nullptr || var->cursor == var->map.end()) return nullptr;
    return buffer ? CopyOut(var->cursor->second, buffer, size) : var->cursor->second.c_str();
}

const char* qx_config_mapnextkey(const char* key, char* buffer, size_t size)
{
    ConfigVar* var = Find(key);
    if (var == nullptr || var->cursor == var->map.end()) return nullptr;
    // The step happens before the read, so the last entry's step returns null and the cursor rests
    // at the end.
    ++var->cursor;
    return qx_config_mapkey(key, buffer, size);
}

// Starts a walk over all keys; qx_config_iter_key reads the current one and qx_config_iter_next
// steps on.
void qx_config_iter_reset() { qx_vars().cursor = qx_vars().vars.begin(); }

const char* qx_config_iter_key()
{
    QxVars& store = qx_vars();
    return store.cursor == store.vars.end() ? nullptr : store.cursor->first.c_str();
}

const char* qx_config_iter_next()
{
    QxVars& store = qx_vars();
    if (store.cursor == store.vars.end()) return nullptr;
    ++store.cursor;
    return qx_config_iter_key();
}

void qx_config_delete(const char* key)
{
    if (key == nullptr) return;
    QxVars& store = qx_vars();
    auto it = store.vars.find(key);
    if (it == store.vars.end()) return;
    // The walk cursor moves past the entry before it is erased, so a walk in progress goes on with
    // the next key instead of holding an erased position.
    if (store.cursor == it) ++store.cursor;
    store.vars.erase(it);
}

// The same as qx_config_delete.
void qx_config_erase(const char* key) { qx_config_delete(key); }
