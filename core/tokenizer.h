// StringTokenizer_Base: splits a text into tokens separated by the characters
// of a delimiter set, optionally returning each delimiter as a one-character
// token. The text is read through a pointer, never copied, and must outlive
// the tokenizer; only returned tokens are copies. One thread per tokenizer.
#ifndef VORN_CORE_TOKENIZER_H
#define VORN_CORE_TOKENIZER_H

#include <cstdint>

#include "core/vornstring.h"

namespace vorn {

template <class S>
class StringTokenizer_Base {
  public:
    // delims is copied; returnDelims != 0 returns every delimiter as a token.
    StringTokenizer_Base(const S& text, const char* delims, int returnDelims = 0)
        : _currentPosition(0),
          _newPosition(-1),
          _maxPosition(text.length()),
          _str(&text),
          _delimiters(delims),
          _retDelims(returnDelims),
          _delimsChanged(0),
          _maxDelimChar(0) {
        setMaxDelimChar();
    }
    // The text is held by pointer: a temporary would dangle.
    StringTokenizer_Base(const S&& text, const char* delims, int returnDelims = 0) = delete;

    // Largest character of the set, never below 0 (0 for an empty set).
    void setMaxDelimChar() {
        signed char m = 0;
        for (int32_t i = 0; i < _delimiters.length(); ++i) {
            const signed char c = static_cast<signed char>(_delimiters.data()[i]);
            if (c > m) m = c;
        }
        _maxDelimChar = m;
    }

    // -1 for an empty set; start with the return-delimiters flag; otherwise
    // the first position at or after start without a delimiter, or the end.
    int32_t skipDelimiters(int32_t start) const {
        if (_delimiters.length() == 0) return -1;
        int32_t p = start;
        if (!_retDelims)
            while (p < _maxPosition && isDelimiter(charAt(p))) ++p;
        return p;
    }

    // The first position at or after start holding a delimiter, or the end;
    // start + 1 when delimiters are returned and one stands at start.
    int32_t scanToken(int32_t start) const {
        int32_t p = start;
        while (p < _maxPosition && !isDelimiter(charAt(p))) ++p;
        if (_retDelims && p == start && p < _maxPosition && isDelimiter(charAt(p))) p = start + 1;
        return p;
    }

    // True while a token is left. With an empty delimiter set the rest of
    // the text is one token.
    bool hasNextToken() {
        _newPosition = skipPosition(_currentPosition);
        return _newPosition < _maxPosition;
    }

    // The next token, or an empty string when none is left (the tokenizer
    // then stays where it is).
    S nextToken() {
        _currentPosition =
            (_newPosition >= 0 && !_delimsChanged) ? _newPosition : skipPosition(_currentPosition);
        _delimsChanged = 0;
        _newPosition = -1;
        S token;
        if (_currentPosition >= _maxPosition) return token;
        const int32_t start = _currentPosition;
        _currentPosition = scanToken(start);
        _str->substring(token, start, _currentPosition - start);
        return token;
    }

  private:
    // skipDelimiters, except that an empty set skips nothing (so hasNextToken
    // and nextToken make progress instead of looping).
    int32_t skipPosition(int32_t start) const {
        const int32_t p = skipDelimiters(start);
        return p < 0 ? start : p;
    }
    // Positions outside the text's present content read as 0.
    signed char charAt(int32_t p) const {
        if (p < 0 || p >= _str->length()) return 0;
        return static_cast<signed char>(_str->data()[p]);
    }
    bool isDelimiter(signed char c) const {
        return c <= _maxDelimChar && _delimiters.indexOf(static_cast<char>(c), 0) >= 0;
    }

    int32_t _currentPosition;
    int32_t _newPosition;
    int32_t _maxPosition;
    const S* _str;
    S _delimiters;
    int32_t _retDelims;
    int32_t _delimsChanged;
    signed char _maxDelimChar;
};

using StringTokenizer = StringTokenizer_Base<VornString_Base>;

}  // namespace vorn

#endif  // VORN_CORE_TOKENIZER_H
