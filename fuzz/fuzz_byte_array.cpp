// System::ByteArray driven by a fuzzed script of pushes, pops, seeks and
// resizes over fuzzed bytes. Reads past the end throw ByteError and never
// touch memory outside the array; a value pushed reads back the same.
#include <cstring>
#include <stdexcept>

#include "fuzz/fuzz_input.h"
#include "system/system.h"

// Inputs over 4096 bytes are skipped. Every operation below runs inside one try block, so an
// exception ends only that operation and the loop goes on with the same array.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) return 0;
    fuzz::Input in(data, size);
    // The array starts out holding a fuzzed run of bytes.
    System::ByteArray a(in.run8());
    while (!in.empty()) {
        uint8_t op = in.u8();
        // Bit 7 of each op sets the byte order for that op. The low four bits pick the operation,
        // so only 15 reaches the default copy check.
        a.set_big_endian(op & 0x80);
        try {
            switch (op & 0x0F) {
            case 0:
                a.pop_uint8();
                break;
            case 1:
                a.pop_uint16();
                break;
            case 2:
                a.pop_uint32();
                break;
            case 3:
                a.pop_uint64();
                break;
            case 4: {
                std::string s;
                int before = a.cursor();
                a.pop_string(s);
                // The check requires a 4-byte length followed by that many bytes, with the cursor
                // still inside the array.
                FUZZ_CHECK(a.cursor() == before + 4 + (int)s.size() && a.cursor() <= a.size());
                break;
            }
            case 5:
                // The u16 is taken as signed, so negative targets (0xFFFF gives -1) are tried too.
                a.seek((int16_t)in.u16());
                break;
            case 6:
                // Negative sizes down to -32768 are tried as well.
                a.resize((int16_t)in.u16());
                break;
            case 7:
                a.clear();
                break;
            case 8: {
                // push then read back from the same place
                int at = a.cursor();
                uint32_t v = in.u32();
                a.push_uint32(v);
                a.seek(at);
                FUZZ_CHECK(a.pop_uint32() == v);
                break;
            }
            case 9: {
                int at = a.cursor();
                // The first u32 read becomes the high word.
                uint64_t v = ((uint64_t)in.u32() << 32) | in.u32();
                a.push_uint64(v);
                a.seek(at);
                FUZZ_CHECK(a.pop_uint64() == v);
                break;
            }
            case 10: {
                int at = a.cursor();
                std::string s = in.run8();
                a.push_string(s);
                a.seek(at);
                std::string back;
                a.pop_string(back);
                FUZZ_CHECK(back == s);
                break;
            }
            case 11: {
                std::string s = in.run8();
                // The next byte's bit 0 decides whether the real bytes or a null pointer with a
                // nonzero size is pushed.
                a.push_bytes(in.u8() & 1 ? s.data() : nullptr, (int)s.size());
                break;
            }
            case 12:
                a.push_uint16(in.u16());
                break;
            case 13:
                a.push_uint8(in.u8());
                break;
            case 14: {
                // The array is moved out and then copy-assigned back into the moved-from object.
                System::ByteArray moved(std::move(a));
                a = moved;
                break;
            }
            default: {
                System::ByteArray copy(a);
                FUZZ_CHECK(copy.size() == a.size() && copy.cursor() == a.cursor());
                // The bytes are compared only for a nonempty array.
                if (a.size() > 0) FUZZ_CHECK(std::memcmp(copy.data(), a.data(), (size_t)a.size()) == 0);
                break;
            }
            }
        } catch (const System::ByteError&) {
            // a short read leaves the array usable
        } catch (const std::out_of_range&) {
            // a push at a cursor before the start
        } catch (const std::length_error&) {
        }
        // Whatever the op and whether it threw, the size never goes negative.
        FUZZ_CHECK(a.size() >= 0);
    }
    return 0;
}
