// Stream bases: the default operations built on the one primitive each
// subclass supplies, Reader::read into a string, and BufferedWriter.
#include "oster/streams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace vorn {
namespace {

// Bytes from memory, one at a time.
class MemoryInput : public InputStream {
  public:
    explicit MemoryInput(std::string d) : data(std::move(d)) {}
    int read() override {
        if (closed || pos >= data.size()) return -1;
        ++count;
        return static_cast<unsigned char>(data[pos++]);
    }
    using InputStream::read;
    std::string data;
    size_t pos = 0;
};

// Characters from memory, at most `piece` per call, as a network reader
// delivers them.
class PieceReader : public Reader {
  public:
    PieceReader(std::string d, int p) : Reader(0), data(std::move(d)), piece(p) {}
    int read(char* buf, int off, int len) override {
        ++calls;
        if (closed || !buf || len < 1 || pos >= data.size()) return -1;
        int n = std::min({len, piece, static_cast<int>(data.size() - pos)});
        memcpy(buf + off, data.data() + pos, static_cast<size_t>(n));
        pos += static_cast<size_t>(n);
        count += n;
        return n;
    }
    using Reader::read;
    std::string data;
    int piece;
    size_t pos = 0;
    int calls = 0;
};

// Records what reaches it.
class RecordingWriter : public Writer {
  public:
    RecordingWriter() : Writer(0) {}
    Writer& write(const char* s, int off, int len) override {
        if (!closed && s && len > 0) {
            writes.emplace_back(s + off, static_cast<size_t>(len));
            text.append(s + off, static_cast<size_t>(len));
            count += len;
        }
        return *this;
    }
    int flush() override {
        ++flushes;
        return 7;
    }
    using Writer::write;
    std::string text;
    std::vector<std::string> writes;
    int flushes = 0;
};

class ByteSink : public OutputStream {
  public:
    int write(int c) override {
        if (closed) return -1;
        out.push_back(static_cast<char>(c));
        ++count;
        return 1;
    }
    using OutputStream::write;
    std::string out;
};

TEST(InputStream, DefaultsBuiltOnSingleByteRead) {
    MemoryInput in("abcdefghij");
    char buf[16] = {0};
    EXPECT_EQ(3, in.read(buf, 2, 3));
    EXPECT_EQ("abc", std::string(buf + 2, 3));
    EXPECT_EQ(2, in.skip(2));
    EXPECT_EQ(4, in.read(buf, 4));
    EXPECT_EQ("fghi", std::string(buf, 4));
    EXPECT_EQ(1, in.skip(100));         // only one byte was left
    EXPECT_EQ(-1, in.read(buf, 0, 4));  // end of input
    EXPECT_EQ(10, in.tellp());
    EXPECT_EQ(-1, in.read(nullptr, 0, 4));
    EXPECT_EQ(-1, in.read(buf, -1, 4));
    EXPECT_EQ(0, in.skip(0));
    in.close();
    EXPECT_EQ(1, in.isClosed());
}

TEST(OutputStream, DefaultsBuiltOnSingleByteWrite) {
    ByteSink s;
    EXPECT_EQ(3, s.write("xabcx", 1, 3));
    EXPECT_EQ(2, s.write("de", 2));
    EXPECT_EQ(-1, s.write(nullptr, 0, 2));
    EXPECT_EQ("abcde", s.out);
    EXPECT_EQ(5, s.tellp());
    s.close();
    EXPECT_EQ(-1, s.write("z", 1));
    EXPECT_EQ("abcde", s.out);
}

TEST(Reader, ReadIntoStringHoldsExactlyWhatWasRead) {
    std::string data(10000, 'x');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    data[5] = '\0';  // counted, not cut
    PieceReader r(data, 700);
    VornString_Base s("old content that must disappear");
    EXPECT_EQ(9000, r.read(s, 9000));
    ASSERT_EQ(9000, s.length());
    EXPECT_EQ(0, memcmp(s.data(), data.data(), 9000));
    EXPECT_EQ('\0', s.c_str()[9000]);
    // Fewer characters than asked for: what there is.
    EXPECT_EQ(1000, r.read(s, 5000));
    EXPECT_EQ(1000, s.length());
    EXPECT_EQ(0, memcmp(s.data(), data.data() + 9000, 1000));
    // At the end: -1 and an empty string.
    EXPECT_EQ(-1, r.read(s, 10));
    EXPECT_EQ(0, s.length());
}

TEST(Reader, ReadIntoStringEdgeCases) {
    PieceReader r("hello world", 4);
    VornString_Base s("keep");
    EXPECT_EQ(0, r.read(s, 0));
    EXPECT_EQ(0, s.length());
    s = "ab";
    EXPECT_EQ(-1, r.read(s, 3, 5));  // offset beyond the content
    EXPECT_STREQ("ab", s.c_str());
    EXPECT_EQ(-1, r.read(s, -1, 5));
    s = "abXYZ";
    EXPECT_EQ(5, r.read(s, 2, 5));  // keeps the first two characters
    EXPECT_STREQ("abhello", s.c_str());
    // A huge announced length costs only what arrives.
    EXPECT_EQ(6, r.read(s, 1 << 30));
    EXPECT_STREQ(" world", s.c_str());
    EXPECT_LT(s.capacity(), 4096 * 2);
}

TEST(Reader, DefaultOperations) {
    PieceReader r("abcdef", 2);
    EXPECT_EQ('a', r.read());
    EXPECT_EQ(3, r.skip(3));
    char buf[4];
    EXPECT_EQ(2, r.read(buf, 4));
    EXPECT_EQ(-1, r.read());
    EXPECT_EQ(6, r.tellp());
    EXPECT_EQ(1, r.ready());
    EXPECT_EQ(0, r.markSupported());
    EXPECT_EQ(0, r.mark(10));
    r.close();
    EXPECT_EQ(0, r.ready());
    EXPECT_EQ(1, r.isClosed());
}

TEST(Writer, DefaultsRouteToTheOffsetForm) {
    RecordingWriter w;
    VornString_Base s("0123456789");
    w.write('A').write("bc").write("xdex", 2).write(static_cast<const char*>(nullptr));
    w.write("..fg..", 2, 2).write(s).write(s, 3).write(s, 8, 100).write(s, 11, 1).write(s, -1, 2);
    EXPECT_EQ("Abcxdfg012345678901289", w.text);
    EXPECT_EQ(static_cast<long>(w.text.size()), w.tellp());
}

TEST(BufferedWriter, BuffersUntilFullOrFlushed) {
    RecordingWriter under;
    BufferedWriter bw(under, 8);
    bw.write("abc").write('d');
    EXPECT_EQ("", under.text);
    EXPECT_EQ(4, bw.tellp());  // the position counts what is still buffered
    EXPECT_EQ(4, bw.pending());
    bw.write("efghij");  // does not fit: the 4 go first
    EXPECT_EQ("abcd", under.text);
    EXPECT_EQ(10, bw.tellp());
    EXPECT_EQ(6, bw.pending());
    EXPECT_EQ(7, bw.flush());  // the writer's flush result
    EXPECT_EQ("abcdefghij", under.text);
    EXPECT_EQ(1, under.flushes);
    EXPECT_EQ(10, bw.tellp());
    // Text at least as long as the buffer goes through in one write.
    bw.write("12");
    bw.write(VornString_Base("ABCDEFGHIJKL"));
    EXPECT_EQ((std::vector<std::string>{"abcd", "efghij", "12", "ABCDEFGHIJKL"}), under.writes);
}

TEST(BufferedWriter, DestructionDropsPendingAndCloseFlushes) {
    RecordingWriter under;
    {
        BufferedWriter bw(&under, 4096);
        bw.write("dropped");
    }
    EXPECT_EQ("", under.text);
    BufferedWriter bw(&under, 4096);
    bw.write("kept");
    bw.close();
    EXPECT_EQ("kept", under.text);
    EXPECT_EQ(0, under.isClosed());  // the writer is not ours to close
    bw.write("after close");
    EXPECT_EQ(-1, bw.flush());
    EXPECT_EQ("kept", under.text);
}

TEST(BufferedWriter, LentStorageHoldsThePendingText) {
    RecordingWriter under;
    char storage[8];
    memset(storage, '.', sizeof(storage));
    {
        BufferedWriter bw(&under, storage, 8);
        EXPECT_EQ(8, bw.bufferSize());
        bw.write("abc").write('d');
        EXPECT_EQ("abcd", std::string(storage, 4));
        EXPECT_EQ("", under.text);
        bw.write("efghij");  // does not fit: the 4 go first
        EXPECT_EQ("abcd", under.text);
        EXPECT_EQ("efghij", std::string(storage, 6));
        bw.flush();
        EXPECT_EQ("abcdefghij", under.text);
        bw.write(VornString_Base("ABCDEFGHIJKL"));  // as long as the buffer: straight through
        EXPECT_EQ((std::vector<std::string>{"abcd", "efghij", "ABCDEFGHIJKL"}), under.writes);
    }
    // The storage is the caller's: the writer is gone, the bytes stay.
    EXPECT_EQ("efghij", std::string(storage, 6));
    // Without storage every write goes straight through.
    BufferedWriter direct(&under, nullptr, 8);
    EXPECT_EQ(0, direct.bufferSize());
    direct.write("zz");
    EXPECT_EQ("zz", under.writes.back());
}

TEST(BufferedWriter, WithoutWriterNothingHappens) {
    BufferedWriter bw(static_cast<Writer*>(nullptr), 0);
    EXPECT_EQ(BufferedWriter::DEFAULT_SIZE, bw.bufferSize());
    bw.write("x").write(VornString_Base("y"), 0, 1);
    EXPECT_EQ(-1, bw.flush());
    EXPECT_EQ(0, bw.tellp());
}

}  // namespace
}  // namespace vorn
