// Character cursors: CharCursor adds region matching and extraction to the
// base library's CharacterIterator; StringCharCursor walks one
// VornString_Base, which it does not own and which must outlive it. Bounds
// are taken from the string's length at each call; positions never leave
// 0 ... length, and stepping outside yields CharacterIterator::DONE.
#ifndef VORN_CORE_CHARCURSOR_H
#define VORN_CORE_CHARCURSOR_H

#include <cstdint>

#include "core/vornstring.h"
#include "oster/characteriterator.h"

namespace vorn {

class CharCursor : public CharacterIterator {
  public:
    char first() override { return setIndex(getBeginIndex()); }
    // Past the last character: the result is DONE.
    char last() override { return setIndex(getEndIndex()); }

    // 1 when the n characters from the cursor equal text[offset ...
    // offset + n - 1]; the cursor then stands n places further on. 0 leaves
    // the cursor where it was. n <= 0 gives 1; a null text with n > 0 gives 0.
    int regionMatches(const char* text, int32_t offset, int32_t n) {
        return match(text, offset, n, false);
    }
    // The same with ASCII case folding; DONE never matches.
    int regionMatchesIgnoreCase(const char* text, int32_t offset, int32_t n) {
        return match(text, offset, n, true);
    }

    // Appends up to n characters from the cursor on to out (not cleared);
    // the cursor ends n places further on, or at the end.
    void subseq(VornString_Base& out, int32_t n) {
        char c = current();
        for (int32_t i = 0; i < n; ++i) {
            if (c != DONE) out.append(c);
            c = next();
        }
    }
    // Appends the characters at begin ... end - 1 to out (not cleared); the
    // cursor stays where it was.
    void subseq(VornString_Base& out, int32_t begin, int32_t end) {
        const int32_t saved = getIndex();
        char c = setIndex(begin);
        for (int32_t i = begin; i < end; ++i) {
            if (c != DONE) out.append(c);
            c = next();
        }
        setIndex(saved);
    }

  private:
    int match(const char* text, int32_t offset, int32_t n, bool icase) {
        if (n <= 0) return 1;
        if (!text) return 0;
        const int32_t saved = getIndex();
        char c = current();
        for (int32_t i = 0; i < n; ++i) {
            const char t = text[offset + i];
            const bool same = icase ? (c != DONE && vorn_tolower(static_cast<signed char>(c)) ==
                                                        vorn_tolower(static_cast<signed char>(t)))
                                    : c == t;
            if (!same) {
                setIndex(saved);
                return 0;
            }
            c = next();
        }
        return 1;
    }
};

class StringCharCursor : public CharCursor {
  public:
    explicit StringCharCursor(const VornString_Base& text) : _text(&text), _index(0) {}
    // The text is held by pointer: a temporary would dangle.
    explicit StringCharCursor(const VornString_Base&& text) = delete;

    int32_t getBeginIndex() const override { return 0; }
    int32_t getEndIndex() const override { return _text->length(); }
    int32_t getIndex() const override { return _index; }

    char current() override {
        if (_index < _text->length()) return _index < 0 ? 0 : _text->data()[_index];
        return DONE;
    }
    char next() override {
        const int32_t len = _text->length();
        if (_index + 1 < len) {
            ++_index;
            return _text->data()[_index];
        }
        _index = len;
        return DONE;
    }
    char previous() override {
        if (_index - 1 >= 0) {
            --_index;
            return _index < _text->length() ? _text->data()[_index] : 0;
        }
        _index = 0;
        return DONE;
    }
    char setIndex(int32_t p) override {
        const int32_t len = _text->length();
        if (p < 0) {
            _index = 0;
            return DONE;
        }
        if (p >= len) {
            _index = len;
            return DONE;
        }
        _index = p;
        return _text->data()[p];
    }

  private:
    const VornString_Base* _text;
    int32_t _index;
};

}  // namespace vorn

#endif  // VORN_CORE_CHARCURSOR_H
