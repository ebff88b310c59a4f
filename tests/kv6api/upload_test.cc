// Chunked file upload against the reference server.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "kv6api/file.h"
#include "kv6api/kvdoc.h"
#include "kv6api/login.h"
#include "platform/env.h"
#include "refserver/server_docs.h"
#include "test_server.h"
#include "test_util/temp_dir.h"

namespace kv6api {
namespace {

namespace fs = std::filesystem;
using refserver::Fault;

// Document ID of chunk requests, used to pick them out of the request log.
constexpr char kChunk[] = "FILE_Upload_Chunk";

class UploadTest : public kv6api_test::SignedInTest {
 protected:
  // Writes size bytes of a pattern that is not a plain 256-byte cycle, because the i / 251 term
  // shifts it every 251 bytes, so a chunk sent twice or out of order changes the stored bytes.
  std::string WriteFile(const std::string& name, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
      bytes[i] = static_cast<char>(i * 7 + i / 251);
    // The temporary stream is flushed and closed at the end of this statement, before the path is
    // used.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return (dir_ / name).string();
  }

  // A fresh file token from the server, the document that carries it.
  std::pair<ezjson::Map, std::string> EmptyDocument() {
    auto [doc, err] = session_->Call(Request("HL7_Socket_Document_Empty"));
    EXPECT_FALSE(err) << err.text();
    // The token is the first row's hl7_dc_name_token; an empty one is left to the caller's ASSERT.
    return {doc, StrFieldFromDoc(0, "hl7_dc_name_token", doc).first};
  }

  // Names the first row and adds the document; a reply without Success becomes an error carrying
  // documentError, so callers can simply ASSERT_FALSE.
  errs::Error Save(const ezjson::Map& doc, const std::string& name) {
    SetFieldValForDoc(doc, 0, "hl7_dc_name", name);
    ezjson::Map pl = Request("HL7_Socket_Document_Add");
    (*pl)["Document"] = doc;
    auto [reply, err] = session_->Call(pl);
    if (err) return err;
    if (!ezjson::GetBool(reply, {"Success"}).first) {
      return errs::Error(ezjson::GetString(reply, {"documentError"}).first);
    }
    return {};
  }

  // The chunk documents the server received, in order.
  std::vector<ezjson::Map> ChunkDocs() {
    std::vector<ezjson::Map> docs;
    for (const auto& r : server_->RequestLog()) {
      if (r.documentId != kChunk) continue;
      // Each logged body is parsed again and its params.Document kept, in the order the log holds
      // them.
      auto pl = refserver::RequestParams(r.body).first;
      docs.push_back(ezjson::GetMap(pl, {"params", "Document"}).first);
    }
    return docs;
  }

  test_util::TempDir tmp_{"kv6api_upload"};
  // Declared after tmp_ because members are initialised in declaration order and this one reads
  // tmp_.path().
  fs::path dir_ = tmp_.path();
};

int64_t IntField(const ezjson::Map& doc, const char* col) {
  // Errors from both lookups are dropped; callers compare the value only.
  return ezjson::IfaceToInt(IfaceFromDoc(0, col, doc).first).first;
}

TEST_F(UploadTest, ChunkCountsAndBytesArriveIntact) {
  // The chunk count is the size divided by 204800, rounded up: 0 bytes send none, 204800 exactly
  // one, 204801 two.
  struct Case {
    size_t size;
    int64_t chunks;
  } cases[] = {{0, 0}, {1, 1}, {204800, 1}, {204801, 2}, {409600, 2}};
  for (const auto& c : cases) {
    // Cleared per case so ChunkDocs sees only this upload's chunks.
    server_->ClearRequestLog();
    kv6api_test::LogCapture log;
    std::string path = WriteFile("msg" + std::to_string(c.size), c.size);
    auto [doc, token] = EmptyDocument();
    ASSERT_FALSE(token.empty());
    std::string head;
    errs::Error err = kv6api::UploadFile(*session_, platform::Env::Default(),
                                         path, token, &head);
    ASSERT_FALSE(err) << c.size << ": " << err.text();
    // A successful upload writes no log line.
    EXPECT_TRUE(log.RawLines().empty());

    auto chunks = ChunkDocs();
    ASSERT_EQ(static_cast<int64_t>(chunks.size()), c.chunks) << c.size;
    for (int64_t i = 0; i < c.chunks; ++i) {
      // Numbering starts at 1, and every chunk carries the same total.
      EXPECT_EQ(IntField(chunks[i], "CurrentChunkNum"), i + 1);
      EXPECT_EQ(IntField(chunks[i], "TotalChunks"), c.chunks);
    }
    ASSERT_FALSE(Save(doc, "msg" + std::to_string(c.size)));
    // The message just saved is the last one stored.
    auto stored = server_->StoredMessages().back();
    std::ifstream in(path, std::ios::binary);
    std::string expected((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(stored.bytes, expected) << c.size;
    EXPECT_EQ(stored.name, "msg" + std::to_string(c.size));
    // The first bytes come back, no more than a header needs.
    EXPECT_EQ(head, expected.substr(0, kv6api::kHeadBytes)) << c.size;
  }
}

TEST_F(UploadTest, ChunkRequestLayout) {
  std::string path = WriteFile("one", 1);
  auto [doc, token] = EmptyDocument();
  // Cleared after EmptyDocument, so the single chunk of the 1-byte file is entry 0.
  server_->ClearRequestLog();
  ASSERT_FALSE(
      kv6api::UploadFile(*session_, platform::Env::Default(), path, token));
  auto pl = refserver::RequestParams(server_->RequestLog()[0].body).first;
  EXPECT_EQ(ezjson::GetString(pl, {"T>"}).first, "jParameterList");
  // The test expects this literal sessionToken; the file token travels in the chunk's FileToken
  // column instead.
  EXPECT_EQ(ezjson::GetString(pl, {"params", "sessionToken"}).first,
            "redacted");
  EXPECT_EQ(ezjson::GetString(pl, {"params", "requestedDocumentID"}).first,
            kChunk);
  ezjson::Map chunk = ezjson::GetMap(pl, {"params", "Document"}).first;
  const char* names[] = {"CurrentChunkNum", "TotalChunks", "Data", "FileToken"};
  for (int64_t i = 0; i < 4; ++i) {
    // The four columns must sit at indexes 0 to 3 in this order.
    EXPECT_EQ(ColNumFromDoc(names[i], chunk).first, i) << names[i];
  }
  // Row 1 must not exist: the chunk document has one row.
  EXPECT_EQ(ezjson::GetRowArray(chunk, 1, {"Rows"}).second.ok(), false);
  EXPECT_EQ(StrFieldFromDoc(0, "FileToken", chunk).first, token);
  // If Data holds no map, an empty one makes the checks below fail instead of dereferencing null.
  ezjson::Map data =
      IfaceFromDoc(0, "Data", chunk).first.If<ezjson::Map>()
          ? *IfaceFromDoc(0, "Data", chunk).first.If<ezjson::Map>()
          : ezjson::Map();
  EXPECT_EQ(ezjson::GetString(data, {"T>"}).first, "Byte[]");
  std::string b64 = ezjson::GetString(data, {"="}).first;
  // One byte encodes as four base64 characters, two of them padding.
  EXPECT_EQ(b64.size(), 4u);
  EXPECT_TRUE(b64.ends_with("=="));
}

TEST_F(UploadTest, RefusedChunkStopsTheUpload) {
  // A refusal that echoes what it was sent, patient data included.
  const std::string echo =
      R"({"o":{"i":{"cmds":[{"o":{"i":{"Success":false,)"
      R"("documentError":"Bad chunk","Echo":"PID|1||4711||DOE^JANE"}}}]}}})";
  // A reply with neither Success nor documentError; the empty reason leaves two spaces after
  // "refused:" in the logged line.
  const std::string noSuccess = R"({"o":{"i":{"cmds":[{"o":{"i":{"x":1}}}]}}})";
  struct Case {
    Fault fault;
    std::string logged;  // the line after the tag
  };
  const Case cases[] = {
      {Fault::Refuse(kChunk, 2, "Disk full"),
       "Chunk refused: Disk full - chunk 2 of 3 (204800 bytes), reply of"},
      {Fault::Raw(kChunk, 2, echo),
       "Chunk refused: Bad chunk - chunk 2 of 3 (204800 bytes), reply of"},
      {Fault::Raw(kChunk, 2, noSuccess),
       "Chunk refused:  - chunk 2 of 3 (204800 bytes), reply of"},
  };
  // 409610 bytes: two full chunks and a 10-byte third, so a fault on chunk 2 leaves one chunk
  // unsent.
  std::string path = WriteFile("three", 2 * 204800 + 10);
  for (const auto& c : cases) {
    server_->ClearFaults();
    server_->ClearRequestLog();
    server_->AddFault(c.fault);
    auto [doc, token] = EmptyDocument();
    kv6api_test::LogCapture log;
    testing::internal::CaptureStdout();
    errs::Error err =
        kv6api::UploadFile(*session_, platform::Env::Default(), path, token);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "");  // through the logger only
    // The returned text stays generic; the reason and the chunk position appear only in the log
    // line.
    EXPECT_EQ(err.text(), "dkjhf: unable to upload chunk.");
    EXPECT_EQ(ChunkDocs().size(), 2u);  // chunk 3 is never sent
    ASSERT_EQ(log.RawLines().size(), 1u);
    const std::string line = log.RawLines()[0];
    EXPECT_NE(line.find("dkjhf " + c.logged), std::string::npos) << line;
    // The line names the reason and the chunk but carries none of the reply body: neither the
    // echoed patient name nor any JSON brace.
    EXPECT_NE(line.find("bytes), reply of "), std::string::npos) << line;
    EXPECT_EQ(line.find("DOE"), std::string::npos) << line;
    EXPECT_EQ(line.find("{"), std::string::npos) << line;
  }
}

TEST_F(UploadTest, FileAndTransportFailures) {
  server_->ClearRequestLog();
  std::string missing = (dir_ / "missing").string();
  EXPECT_EQ(
      kv6api::UploadFile(*session_, platform::Env::Default(), missing, "t")
          .text(),
      "open " + missing + ": No such file or directory");
  // A directory path fails with its own tag, and neither failure sends a request.
  EXPECT_TRUE(kv6api::UploadFile(*session_, platform::Env::Default(),
                                 dir_.string(), "t")
                  .text()
                  .starts_with("hyr3g: "));
  EXPECT_TRUE(server_->RequestLog().empty());

  // The connection drops on the first chunk; the error text is the tag and message followed by the
  // Post line that Call errors begin with.
  server_->AddFault(Fault::CloseConnection(kChunk, 1));
  auto [doc, token] = EmptyDocument();
  std::string err = kv6api::UploadFile(*session_, platform::Env::Default(),
                                       WriteFile("x", 10), token)
                        .text();
  EXPECT_TRUE(err.starts_with("hdhej: unable to upload chunk. Post \"")) << err;
}

TEST_F(UploadTest, ReadErrorIsLoggedAndReturned) {
  // The kernel refuses to read this file's first page.
  kv6api_test::LogCapture log;
  server_->ClearRequestLog();
  errs::Error err = kv6api::UploadFile(*session_, platform::Env::Default(),
                                       "/proc/self/mem", "t");
  ASSERT_TRUE(err);
  ASSERT_EQ(log.RawLines().size(), 1u);
  // Past a 20-character prefix, the line is the tag, "Error: " and exactly the returned text, so
  // the log and the caller see the same failure.
  EXPECT_EQ(log.RawLines()[0].substr(20), "uprdfl Error: " + err.text() + "\n");
  // Nothing is sent when the first read fails.
  EXPECT_TRUE(server_->RequestLog().empty());
}

TEST(ReadChunk, ReportsEndOfFileAndReadErrorsApart) {
  test_util::TempDir tmp("kv6api_read_chunk");
  platform::Env* env = platform::Env::Default();
  std::ofstream(tmp.path() / "five", std::ios::binary) << "12345";
  auto [f, err] = env->OpenSequentialFile(tmp.path() / "five");
  ASSERT_FALSE(err) << err.text();
  std::vector<char> buf(8);
  // A 5-byte file in an 8-byte buffer: the short read reports the end at once.
  ChunkRead r = ReadChunk(*f, buf);
  EXPECT_EQ(r.size, 5u);
  EXPECT_TRUE(r.eof);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(std::string(buf.data(), 5), "12345");

  // A buffer the file fills exactly: the end shows on the next read.
  auto [g, gErr] = env->OpenSequentialFile(tmp.path() / "five");
  ASSERT_FALSE(gErr) << gErr.text();
  buf.resize(5);
  r = ReadChunk(*g, buf);
  EXPECT_EQ(r.size, 5u);
  EXPECT_FALSE(r.eof);
  r = ReadChunk(*g, buf);
  EXPECT_EQ(r.size, 0u);
  EXPECT_TRUE(r.eof);

  // A directory opens here but cannot be read.
  auto [d, dErr] = env->OpenSequentialFile(tmp.path());
  ASSERT_FALSE(dErr) << dErr.text();
  // Opening succeeds, so the failure shows as an error with no bytes and no end of file, distinct
  // from a clean end.
  ChunkRead e = ReadChunk(*d, buf);
  EXPECT_EQ(e.size, 0u);
  EXPECT_FALSE(e.eof);
  EXPECT_EQ(e.err.text(), "read: Is a directory");
}

// A small message gets a buffer of its own size, not a whole chunk's.
TEST(ChunkBufferSize, NoLargerThanTheFileNorAChunk) {
  // The expected size is the file size capped at kChunkSize, except that an empty file still gets
  // a 1-byte buffer; 2^40 checks that a huge size is capped too.
  struct Case {
    uint64_t fileSize;
    size_t buffer;
  } cases[] = {{0, 1},
               {1, 1},
               {1024, 1024},
               {kChunkSize, kChunkSize},
               {kChunkSize + 1, kChunkSize},
               {uint64_t{1} << 40, kChunkSize}};
  for (const auto& c : cases) {
    EXPECT_EQ(ChunkBufferSize(c.fileSize), c.buffer) << c.fileSize;
  }
}

TEST(ByteData, EncodesTheBytesGiven) {
  // Only the four-byte view is encoded, not the whole literal: four bytes give eight base64
  // characters ending in two padding characters.
  auto m = ByteData(std::string_view("abcdef").substr(0, 4));
  EXPECT_EQ(ezjson::GetString(m, {"="}).first, "YWJjZA==");
  EXPECT_EQ(ezjson::GetString(m, {"T>"}).first, "Byte[]");
}

}  // namespace
}  // namespace kv6api
