// Configuration store: every setting of the client, read from one text file
// (plus the files it includes) and from the stream URL, kept as text values
// keyed by name; a key may also hold a map of sub-keys.
//
// Written on the main thread during start-up only, read-only afterwards, so
// it has no lock.
#pragma once

#include <cstddef>
#include <map>
#include <string>

// One entry of the store.
struct ConfigVar {
    std::string value;
    std::map<std::string, std::string> map;
    std::map<std::string, std::string>::iterator cursor = map.end();

    ConfigVar() = default;
    ConfigVar(const ConfigVar& other) : value(other.value), map(other.map), cursor(map.end()) {}
    ConfigVar& operator=(const ConfigVar& other)
    {
        value = other.value;
        map = other.map;
        cursor = map.end();
        return *this;
    }
};

// The store: keys in plain byte order, with one iteration cursor.
struct QxVars {
    std::map<std::string, ConfigVar> vars;
    std::map<std::string, ConfigVar>::iterator cursor = vars.end();
};
QxVars& qx_vars();

int qx_init(const char* configPath, const char* url);
void qx_deinit();

int qx_config_load(const char* path);
int qx_config_parse_option(const char* source, int lineNumber, const char* text);
int qx_config_parse_url(const char* url);
void qx_config_set(const char* key, const char* value);
void qx_config_clear();

char* qx_config_get_string(const char* key, char* buffer, size_t size);
long qx_config_get_int(const char* key);
double qx_config_get_double(const char* key);
int qx_config_get_ints(const char* key, int* values, int count);
int qx_config_parse_bool(const char* text, int defaultValue);
int qx_config_get_bool(const char* key, int defaultValue);

int qx_config_is_map(const char* key);
int qx_config_map_size(const char* key);
int qx_config_has_mapkey(const char* key, const char* mapKey);
char* qx_config_mapget_string(const char* key, const char* mapKey, char* buffer, size_t size);
long qx_config_mapget_int(const char* key, const char* mapKey);
int qx_config_mapget_ints(const char* key, const char* mapKey, int* values, int count);
double qx_config_mapget_double(const char* key, const char* mapKey);
int qx_config_mapget_bool(const char* key, const char* mapKey, int defaultValue);
void qx_config_mapset(const char* key, const char* mapKey, const char* value);

void qx_config_mapreset(const char* key);
const char* qx_config_mapkey(const char* key, char* buffer, size_t size);
const char* qx_config_mapvalue(const char* key, char* buffer, size_t size);
const char* qx_config_mapnextkey(const char* key, char* buffer, size_t size);

void qx_config_iter_reset();
const char* qx_config_iter_key();
const char* qx_config_iter_next();

void qx_config_delete(const char* key);
void qx_config_erase(const char* key);

// True for keys whose values are secrets: never printed or logged in clear.
bool qx_config_is_secret_key(const char* key);
// The text shown in place of a secret: its length only.
std::string qx_mask_secret(const char* secret);
