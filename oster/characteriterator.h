// CharacterIterator: the base library's abstract interface for walking a
// text one character at a time. Implementations (the core cursors) own no
// text; positions run from getBeginIndex() to getEndIndex(), and a step or
// position outside the text yields DONE. Any caller, one thread per object.
#ifndef VORN_OSTER_CHARACTERITERATOR_H
#define VORN_OSTER_CHARACTERITERATOR_H

#include <cstdint>

namespace vorn {

class CharacterIterator {
  public:
    // Returned as a character for a position outside the text. Characters
    // are signed 8-bit values, so DONE must be one of them: 0xFF (-1) is a
    // byte that occurs neither in UTF-8 nor in GB2312/GBK text, so real text
    // almost never collides with it. A 0xFF byte in the text reads as DONE.
    static constexpr char DONE = static_cast<char>(-1);

    virtual ~CharacterIterator() {}
    // Slot order: first, last, current, next, previous, setIndex,
    // getBeginIndex, getEndIndex, getIndex.
    virtual char first() = 0;
    virtual char last() = 0;
    virtual char current() = 0;
    virtual char next() = 0;
    virtual char previous() = 0;
    virtual char setIndex(int32_t position) = 0;
    virtual int32_t getBeginIndex() const = 0;
    virtual int32_t getEndIndex() const = 0;
    virtual int32_t getIndex() const = 0;
};

}  // namespace vorn

#endif  // VORN_OSTER_CHARACTERITERATOR_H
