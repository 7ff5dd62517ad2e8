// The dictionary of tagged values driven by a fuzzed script of adds,
// updates, deletes, searches, position walks and clears, against std::map.
// Keys are short so that they meet often; values cross the inline limit.
// Every result, value and the newest-first walk must match the model.
#include <map>
#include <string>

#include "fuzz/fuzz_input.h"
#include "system/imemdata.h"

namespace {

// The model's copy of one tagged value: type says which field counts, so equality compares the
// bytes only for strings and the number for integers and pointers.
struct Val {
    int type;
    std::string bytes;
    int64_t num;
    bool operator==(const Val& o) const
    {
        return type == o.type && (type == ITYPE_STR ? bytes == o.bytes : num == o.num);
    }
};

// key text: type letter then the bytes
std::string key_of(int type, const std::string& b) { return std::string(1, (char)('0' + type)) + b; }

// Builds a dictionary value from a model value, starting from NIL so the setter gets a known
// state; strings go in with an explicit length, so embedded NUL bytes are kept.
void make(ivalue_t* v, const Val& x)
{
    it_init(v, ITYPE_NIL);
    if (x.type == ITYPE_STR) it_strcpy(v, x.bytes.data(), (int64_t)x.bytes.size());
    else if (x.type == ITYPE_INTEGER) it_setint(v, x.num);
    else it_setptr(v, (void*)(intptr_t)x.num);
}

// Converts a stored value back into a model value. A string must also hold a terminating NUL at
// its size, and any type other than string, integer or pointer stops the run.
Val read(const ivalue_t* v)
{
    if (v->type == ITYPE_STR) {
        FUZZ_CHECK(it_str(v)[it_size(v)] == '\0');
        return {ITYPE_STR, std::string(it_str(v), (size_t)it_size(v)), 0};
    }
    if (v->type == ITYPE_INTEGER) return {ITYPE_INTEGER, "", it_int(v)};
    FUZZ_CHECK(v->type == ITYPE_POINTER);
    return {ITYPE_POINTER, "", (int64_t)(intptr_t)it_ptr(v)};
}

// One byte t picks the type by t % 3 and, for keys, also the content from t >> 2. Example: t = 42
// gives an integer, 10 as a key or a fresh u32 as a value; t = 43 gives a string of length (43 >>
// 2) % 10 = 0 as a key; pointers are multiples of 16 up to 1008.
Val take_val(fuzz::Input& in, bool key)
{
    uint8_t t = in.u8();
    switch (t % 3) {
    case 0:
        return {ITYPE_INTEGER, "", key ? (int64_t)(t >> 2) : (int64_t)in.u32()};
    case 1:
        return {ITYPE_STR, in.run(key ? (t >> 2) % 10 : t >> 2), 0};
    default:
        return {ITYPE_POINTER, "", (int64_t)(t >> 2) * 16};
    }
}

// pos is the slot the dictionary returned for the key; id is the insertion serial that
// idict_pos_get_id must report, so newer entries always carry larger ids.
struct Entry {
    Val key, val;
    ilong pos, id;
};

}  // namespace

// Each step is an op byte taken mod 8 and then a key: 0 add, 1 update, 2 delete, 3 and 4 search, 5
// act by position, 6 walk, 7 clear when one more byte is zero.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 8192) return 0;
    fuzz::Input in(data, size);
    idict_t* dict = idict_create();
    std::map<std::string, Entry> model;
    ilong serial = 0;
    while (!in.empty()) {
        uint8_t op = in.u8() % 8;
        Val k = take_val(in, true);
        // The type prefix keeps an integer key and a string key with the same text apart in the
        // model.
        std::string mk = key_of(k.type, k.type == ITYPE_STR ? k.bytes : std::to_string(k.num));
        auto it = model.find(mk);
        ivalue_t kv;
        make(&kv, k);
        if (op <= 1) {
            Val v = take_val(in, false);
            ivalue_t vv;
            make(&vv, v);
            ilong got = op == 0 ? idict_add(dict, &kv, &vv) : idict_update(dict, &kv, &vv);
            // On a present key an add must fail with -1 or -2, while an update keeps the slot and
            // its id and only replaces the value; on an absent key either one inserts at a fresh
            // slot.
            if (it != model.end()) {
                if (op == 0) {
                    FUZZ_CHECK(got == -1 || got == -2);
                } else {
                    FUZZ_CHECK(got == it->second.pos);
                    it->second.val = v;
                }
            } else {
                FUZZ_CHECK(got >= 0);
                for (auto& e : model) FUZZ_CHECK(e.second.pos != got);
                model[mk] = Entry{k, v, got, ++serial};
            }
            it_destroy(&vv);
        } else if (op == 2) {
            FUZZ_CHECK(idict_del(dict, &kv) == (it != model.end() ? 0 : -1));
            if (it != model.end()) model.erase(it);
        } else if (op <= 4) {
            ilong pos = -5;
            ivalue_t* v = idict_search(dict, &kv, &pos);
            FUZZ_CHECK((v != nullptr) == (it != model.end()));
            if (v != nullptr) {
                FUZZ_CHECK(read(v) == it->second.val);
                FUZZ_CHECK(pos == it->second.pos);
                FUZZ_CHECK(idict_pos_get_id(dict, pos) == it->second.id);
            }
        } else if (op == 5) {
            // by position: a fuzzed one may be unused or out of range
            ilong pos = (ilong)(int16_t)in.u16();
            // The 16-bit cast also yields negative positions (0xFFFF gives -1); the scan finds the
            // live entry at that slot, if any.
            Entry* e = nullptr;
            for (auto& m : model)
                if (m.second.pos == pos) e = &m.second;
            FUZZ_CHECK((idict_pos_get_key(dict, pos) != nullptr) == (e != nullptr));
            if (in.u8() & 1) {
                idict_pos_delete(dict, pos);
                if (e)
                    model.erase(
                        key_of(e->key.type, e->key.type == ITYPE_STR ? e->key.bytes : std::to_string(e->key.num)));
            } else {
                Val v = take_val(in, false);
                ivalue_t vv;
                make(&vv, v);
                idict_pos_update(dict, pos, &vv);
                if (e) e->val = v;
                it_destroy(&vv);
            }
        } else if (op == 6) {
            // the walk: every entry once, newest first
            size_t seen = 0;
            // last starts above every id handed out, and each id must be strictly below the one
            // before, so no slot can appear twice in the walk.
            ilong last = serial + 1;
            for (ilong pos = idict_pos_head(dict); pos >= 0; pos = idict_pos_next(dict, pos)) {
                ilong id = idict_pos_get_id(dict, pos);
                FUZZ_CHECK(id < last);
                last = id;
                Val key = read(idict_pos_get_key(dict, pos));
                auto m = model.find(key_of(key.type, key.type == ITYPE_STR ? key.bytes : std::to_string(key.num)));
                FUZZ_CHECK(m != model.end() && m->second.pos == pos);
                FUZZ_CHECK(read(idict_pos_get_val(dict, pos)) == m->second.val);
                seen++;
            }
            FUZZ_CHECK(seen == model.size());
        } else if (in.u8() == 0) {
            idict_clear(dict);
            model.clear();
        }
        it_destroy(&kv);
        // After every step the count must match the model and stay below twice the table length.
        FUZZ_CHECK(dict->count == (ilong)model.size());
        FUZZ_CHECK(dict->count < 2 * dict->length);
    }
    idict_delete(dict);
    return 0;
}
