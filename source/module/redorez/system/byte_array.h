// The byte array that every wire record is marshalled through, the
// marshalling base and the exception of short or mistyped records.
#ifndef REDOREZ_SYSTEM_BYTE_ARRAY_H
#define REDOREZ_SYSTEM_BYTE_ARRAY_H

#include <stdint.h>
#include <string.h>

#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace System {

//---------------------------------------------------------------------
// ByteError: a read ran past the data, or a record had the wrong type.
//---------------------------------------------------------------------
class ByteError : public std::logic_error {
public:
    explicit ByteError(const std::string& what) : std::logic_error(what) {}
    explicit ByteError(const char* what) : std::logic_error(what) {}
    ~ByteError() override = default;
};

//---------------------------------------------------------------------
// ByteArray: growable byte buffer with one cursor and a byte order.
//---------------------------------------------------------------------
class ByteArray {
public:
    ByteArray() = default;

    explicit ByteArray(int n) : _size(n > 0 ? n : 0), _bytes(n > 0 ? n : 0, 0) {}

    explicit ByteArray(const std::string& text) : _size(checked_size(text.size())), _bytes(text.begin(), text.end()) {}

    ByteArray(const ByteArray&) = default;
    ByteArray& operator=(const ByteArray&) = default;

    ByteArray(ByteArray&& other) noexcept
        : _cursor(other._cursor), _size(other._size), _big_endian(other._big_endian), _bytes(std::move(other._bytes))
    {
        other.reset_moved();
    }

    ByteArray& operator=(ByteArray&& other) noexcept
    {
        if (this != &other) {
            _cursor = other._cursor;
            _size = other._size;
            _big_endian = other._big_endian;
            _bytes = std::move(other._bytes);
            other.reset_moved();
        }
        return *this;
    }

    virtual ~ByteArray() = default;

    int size() const { return _size; }
    // Bytes held: resize up to this many neither allocates nor clears.
    int capacity() const { return (int)_bytes.size(); }
    unsigned char* data() { return _bytes.data(); }
    const unsigned char* data() const { return _bytes.data(); }
    int cursor() const { return _cursor; }
    void seek(int position) { _cursor = position; }
    bool big_endian() const { return _big_endian != 0; }
    void set_big_endian(bool flag) { _big_endian = flag ? 1 : 0; }

    void resize(int n)
    {
        if (n < 0) n = 0;
        if (_bytes.size() < (size_t)n) _bytes.resize((size_t)n, 0);
        _size = n;
    }

    void clear()
    {
        _cursor = 0;
        _size = 0;
    }

    void push_uint8(uint8_t x) { *reserve(1) = x; }

    void push_uint16(uint16_t x)
    {
        unsigned char* p = reserve(2);
        if (_big_endian) {
            p[0] = (unsigned char)(x >> 8);
            p[1] = (unsigned char)x;
        } else {
            p[0] = (unsigned char)x;
            p[1] = (unsigned char)(x >> 8);
        }
    }

    void push_uint32(uint32_t x)
    {
        unsigned char* p = reserve(4);
        for (int i = 0; i < 4; i++) {
            int shift = _big_endian ? (24 - 8 * i) : (8 * i);
            p[i] = (unsigned char)(x >> shift);
        }
    }

    // two 32-bit halves in the array's order, so the whole value is too
    void push_uint64(uint64_t x)
    {
        uint32_t hi = (uint32_t)(x >> 32), lo = (uint32_t)x;
        if (_big_endian) {
            push_uint32(hi);
            push_uint32(lo);
        } else {
            push_uint32(lo);
            push_uint32(hi);
        }
    }

    // advances the cursor by length even when bytes is null
    void push_bytes(const void* bytes, int length)
    {
        if (length <= 0) return;
        unsigned char* p = reserve(length);
        if (bytes != nullptr) memcpy(p, bytes, (size_t)length);
    }

    void push_string(const std::string& text)
    {
        int n = checked_size(text.size());
        push_uint32((uint32_t)n);
        push_bytes(text.data(), n);
    }

    uint8_t pop_uint8()
    {
        require(1);
        return _bytes[(size_t)_cursor++];
    }

    uint16_t pop_uint16()
    {
        require(2);
        const unsigned char* p = &_bytes[(size_t)_cursor];
        _cursor += 2;
        if (_big_endian) return (uint16_t)((p[0] << 8) | p[1]);
        return (uint16_t)((p[1] << 8) | p[0]);
    }

    uint32_t pop_uint32()
    {
        require(4);
        const unsigned char* p = &_bytes[(size_t)_cursor];
        _cursor += 4;
        uint32_t x = 0;
        for (int i = 0; i < 4; i++) {
            int shift = _big_endian ? (24 - 8 * i) : (8 * i);
            x |= (uint32_t)p[i] << shift;
        }
        return x;
    }

    uint64_t pop_uint64()
    {
        require(8);
        uint32_t a = pop_uint32();
        uint32_t b = pop_uint32();
        if (_big_endian) return ((uint64_t)a << 32) | b;
        return ((uint64_t)b << 32) | a;
    }

    void pop_string(std::string& text)
    {
        require(4);
        uint32_t length = pop_uint32();
        // checked before anything is allocated for the string
        if ((int64_t)length > remaining()) throw ByteError(short_read_text());
        // data() + cursor, not [cursor]: an empty string may end the array
        const char* p = (const char*)_bytes.data() + _cursor;
        text.assign(p, length);
        _cursor += (int)length;
    }

    static const char* short_read_text() { return "ByteArray: require more data"; }

private:
    // bytes left to read; a cursor outside 0..size counts as nothing left
    int64_t remaining() const
    {
        if (_cursor < 0 || _cursor > _size) return 0;
        return (int64_t)_size - _cursor;
    }

    void require(int n) const
    {
        if (_cursor < 0 || remaining() < n) throw ByteError(short_read_text());
    }

    static int checked_size(size_t n)
    {
        if (n > (size_t)std::numeric_limits<int>::max()) throw std::length_error("ByteArray: too large");
        return (int)n;
    }

    // makes room for n bytes at the cursor and returns where they go
    unsigned char* reserve(int n)
    {
        if (_cursor < 0) throw std::out_of_range("ByteArray: cursor before the start");
        int64_t end = (int64_t)_cursor + n;
        if (end > std::numeric_limits<int>::max()) throw std::length_error("ByteArray: too large");
        if (end > _size) {
            if (_bytes.size() < (size_t)end) {
                size_t grow = _bytes.size() * 2;
                if (grow < (size_t)end) grow = (size_t)end;
                _bytes.resize(grow, 0);
            }
            _size = (int)end;
        }
        unsigned char* p = &_bytes[(size_t)_cursor];
        _cursor = (int)end;
        return p;
    }

    void reset_moved()
    {
        _cursor = 0;
        _size = 0;
        _big_endian = 0;
        _bytes.clear();
    }

    int _cursor = 0;
    int _size = 0;
    int _big_endian = 0;
    std::vector<unsigned char> _bytes;
};

//---------------------------------------------------------------------
// Marshallable: base of every record written to or read from a ByteArray.
// marshal and unmarshal set the array's byte order to the record's own.
//---------------------------------------------------------------------
class Marshallable {
public:
    virtual void marshal(ByteArray& b) const = 0;
    virtual void unmarshal(ByteArray& b) = 0;
    virtual ~Marshallable() = default;
    // "Name(field=value, field=value)"
    virtual std::ostream& print(std::ostream& os) const = 0;
};

inline std::ostream& operator<<(std::ostream& os, const Marshallable& m) { return m.print(os); }

}  // namespace System

#endif
