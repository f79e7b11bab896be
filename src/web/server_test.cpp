// What only the socket path shows: the HTTP library's side of WebApp, on 127.0.0.1.
#include <arpa/inet.h>
#include <cpp-httplib/httplib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/text.h"
#include "platform/mutex.h"
#include "test_support.h"
#include "web/error_handler.h"
#include "web/web_app.h"

namespace tintora {
namespace {

// Runs a real WebApp over loopback sockets, through httplib's client for ordinary exchanges and
// through a bare socket where exact bytes, pipelining or the moment of closing matter. The fixture
// lays out a temporary resource tree and an app whose routes answer with what they received. A
// test adds its own routes, hooks and limits first; start() then binds a free port and runs the
// accept loop on a second thread. Handlers run on the server's threads, so tests that gather data
// from them do so under a mutex. TearDown stops the app, joins that thread and only then destroys
// the app.
const std::string SECRET = "socket-secret";

// One client connection; every read gives up after 10 s so a hung server fails the test instead of
// hanging it.
class Connection {
 public:
  // The receive time-out bounds each recv, not a whole response. A failed connect is kept in
  // connected_ because gtest's ASSERT macros return from the function and so cannot be used in a
  // constructor.
  explicit Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval timeout{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }
  void send(const std::string& data) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would kill the test process. A failed ASSERT leaves only this function; the calling test
    // goes on.
    ASSERT_EQ(static_cast<ssize_t>(data.size()), ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL));
  }
  /// One response (head and Content-Length body), or what arrived before the connection ended.
  std::string read_response() {
    // The buffer may already hold this head, read along with the response before it, so it is
    // searched before anything more is received.
    while (buffer_.find("\r\n\r\n") == std::string::npos && fill()) {
    }
    const size_t head_end = buffer_.find("\r\n\r\n");
    // The connection ended or the time-out passed before a full head came. The buffer is emptied,
    // so an empty result means that nothing more arrived. It does not tell a close from a
    // time-out, which is why tests that expect a close also measure the time.
    if (head_end == std::string::npos) return std::exchange(buffer_, "");
    size_t length = 0;
    const size_t at = buffer_.find("Content-Length: ");
    // A match beyond the head would lie in the body or in the next response and is ignored. The 16
    // skips "Content-Length: " and stoul stops at the line's end. Without the header the body
    // counts as empty.
    if (at != std::string::npos && at < head_end) length = std::stoul(buffer_.substr(at + 16));
    while (buffer_.size() < head_end + 4 + length && fill()) {
    }
    // With head_end 100 and length 4 this takes 108 bytes: the head, its four-byte blank-line mark
    // and the body. Whatever follows stays for the next call. If the connection ended inside the
    // body, substr gives fewer bytes, so the erase goes by the size really taken.
    std::string response = buffer_.substr(0, head_end + 4 + length);
    buffer_.erase(0, response.size());
    return response;
  }

 private:
  bool fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  bool connected_ = false;
  std::string buffer_;
};

std::string get_line(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

class WebServer : public test_support::TempInstall {
 protected:
  void SetUp() override {
    TempInstall::SetUp();
    res_ = base() / "res";
    std::filesystem::create_directories(res_ / "static");
    std::filesystem::create_directories(res_ / "templates");
    std::ofstream(res_ / "static" / "app.css") << "body{}";
    // Lies one level above the static folder, as the target of the climbing paths in StaticFiles;
    // the word "outside" in an answer would show that it leaked.
    std::ofstream(res_ / "secret.txt") << "outside the static folder";
    app_ = std::make_unique<WebApp>(res_, SECRET);
    app_->set_error_handler(handle_request_error);
    // A plain parameter takes one path segment and a path parameter takes several. Both routes
    // answer with the captured value, so a test sees where the router split the path.
    app_->add_routes({
        {"/ping", {"GET"}, [](Request&) { return text_response("pong"); }},
        {"/preview/<job_id>",
         {"GET"},
         [](Request& req) { return text_response("job " + req.param("job_id")); }},
        {"/data/<path:path>",
         {"GET"},
         [](Request& req) { return text_response("path " + req.param("path")); }},
        {"/echo", {"POST"}, [](Request& req) { return json_response(echo(req)); }},
        {"/fail", {"GET", "POST"}, [](Request&) -> Response { throw std::runtime_error("route broke"); }},
    });
  }
  // stop() has to come before join(), since serve() returns only when the accept loop ends, and
  // the app must outlive the thread that runs it. The thread is not joinable in tests that never
  // called start().
  void TearDown() override {
    if (server_.joinable()) {
      app_->stop();
      server_.join();
    }
    app_.reset();
    TempInstall::TearDown();
  }
  // bind() runs on the test's own thread, so port_ is set and the socket is listening before the
  // server thread exists. A client that connects before the accept loop runs waits in the backlog,
  // and no test has to poll for readiness.
  void start() {
    port_ = app_->bind("127.0.0.1", 0);
    server_ = std::thread([this] { app_->serve(); });
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c;
  }
  // Fields and files become arrays of arrays, not objects, so repeated names and the sending order
  // survive for comparison. Starting from json::array() makes an empty list come out as [] instead
  // of null.
  static nlohmann::json echo(const Request& req) {
    nlohmann::json files = nlohmann::json::array();
    for (const UploadedFile& f : req.files) files.push_back({f.name, f.filename, f.content_type, f.content});
    nlohmann::json form = nlohmann::json::array();
    for (const auto& [k, v] : req.form) form.push_back({k, v});
    return {{"form", form},
            {"files", files},
            {"body", req.body},
            {"remote", req.remote_addr},
            {"url", req.url()}};
  }

  std::filesystem::path res_;
  std::unique_ptr<WebApp> app_;
  std::thread server_;
  int port_ = 0;
};

TEST_F(WebServer, PathParametersNotFoundAndWrongMethod) {
  start();
  auto c = client();
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/preview/ab12cd34", 200, "job ab12cd34"},
      {"/preview/a%2Fb", 404, "Not Found"},  // routed on the decoded path, where %2F is a slash
      {"/preview/a/b", 404, "Not Found"},
      {"/data/previews/p/1.png", 200, "path previews/p/1.png"},
      {"/nowhere", 404, "Not Found"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.path);
    auto r = c.Get(cs.path.c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(cs.status, r->status);
    EXPECT_EQ(cs.body, r->body);
  }
  // The path is known but has no POST route, so the answer is 405 rather than 404. Allow names
  // HEAD although the route lists only GET.
  auto wrong = c.Post("/preview/x", "", "text/plain");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(405, wrong->status);
  EXPECT_EQ("GET, HEAD", wrong->get_header_value("Allow"));
}

TEST_F(WebServer, RequestDetails) {
  start();
  auto r = client().Post("/echo?x=1", "a=1&b=two+words", "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  const auto body = nlohmann::json::parse(r->body);
  // The plus sign is decoded to a space, and x=1 from the query string stays out of the form.
  EXPECT_EQ(nlohmann::json::parse(R"([["a","1"],["b","two words"]])"), body["form"]);
  EXPECT_EQ("127.0.0.1", body["remote"]);
  EXPECT_EQ("http://127.0.0.1:" + std::to_string(port_) + "/echo?x=1", body["url"]);

  // No Host header: the URL names the local address. No Content-Length either: then there is no body,
  // rather than one that lasts until the connection closes.
  Connection raw(port_);
  raw.send("POST /echo HTTP/1.1\r\n\r\n");
  const std::string response = raw.read_response();
  EXPECT_EQ(0u, response.rfind("HTTP/1.1 200", 0)) << response;
  EXPECT_NE(std::string::npos,
            response.find("\"url\":\"http://127.0.0.1:" + std::to_string(port_) + "/echo\""));
}

TEST_F(WebServer, MultipartTextFieldsAndFilesInSendingOrder) {
  start();
  const httplib::MultipartFormDataItems items = {
      {"files", "%PDF-b", "b.pdf", "application/pdf"},
      {"note", "hello", "", ""},
      {"files", "PNG", "a.png", "image/png"},
      {"files", "", "", "application/octet-stream"},  // an empty file input
  };
  auto r = client().Post("/echo", items);
  ASSERT_TRUE(r);
  const auto body = nlohmann::json::parse(r->body);
  // Both note and the last item have an empty file name. The one with a content type still comes
  // out as a file, with empty content, while note becomes a form field.
  EXPECT_EQ(nlohmann::json::parse(R"([["note","hello"]])"), body["form"]);
  EXPECT_EQ(nlohmann::json::parse(
                R"([["files","b.pdf","application/pdf","%PDF-b"],["files","a.png","image/png","PNG"],
                                      ["files","","application/octet-stream",""]])"),
            body["files"]);
}

// The library made a new read buffer per request: requests sent in one write after the first were lost
// in the old one, and the client waited for the keep-alive time-out.
TEST_F(WebServer, PipelinedRequestsAreAnsweredInOrder) {
  start();
  Connection raw(port_);
  // All four requests leave in one write. The POST must consume exactly its three body bytes: one
  // too few or too many would spoil the request line of the GET behind it.
  raw.send(get_line("/preview/one") + get_line("/ping") +
           "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc" +
           get_line("/preview/four"));
  const auto start = std::chrono::steady_clock::now();
  for (const char* want : {"job one", "pong", "\"body\":\"abc\"", "job four"}) {
    const std::string response = raw.read_response();
    EXPECT_EQ(0u, response.rfind("HTTP/1.1 200", 0)) << response;
    EXPECT_NE(std::string::npos, response.find(want)) << response;
  }
  // Two seconds is well under the server's keep-alive time-out of five, so a request that got lost
  // and was ended only by that time-out fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// Where a body ends must be plain, or what follows it could pass for another request: such a request is
// answered 400 and its connection closed at once, whatever was sent after it.
TEST_F(WebServer, AmbiguousFramingIs400AndClosesTheConnection) {
  start();
  // These bytes read differently under each framing. A Content-Length of 3 ends the body after the
  // digit 3 and its line break, leaving "abc" as the start of a next request; chunked reading
  // takes "abc" as the body and leaves the GET for /ping.
  const std::string tail = "\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + get_line("/ping");
  // In turn: two lengths that disagree, a length together with chunked, a space before the colon,
  // which one parser may accept and another ignore, and a GET, which is held to the same rule as a
  // POST.
  const std::string heads[] = {
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 30",
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked",
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked",
      "GET /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3",
  };
  for (const std::string& head : heads) {
    SCOPED_TRACE(head);
    Connection raw(port_);
    raw.send(head + tail);
    const auto start = std::chrono::steady_clock::now();
    const std::string response = raw.read_response();
    EXPECT_EQ(0u, response.rfind("HTTP/1.1 400", 0)) << response;
    EXPECT_NE(std::string::npos, response.find("Connection: close")) << response;
    // The empty result alone could also be the 10 s receive time-out; the limit on the next line
    // shows that the server closed the connection.
    EXPECT_EQ("", raw.read_response()) << "nothing after it is answered";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
}

TEST_F(WebServer, HooksSeeUnknownPathsAndMayAnswer) {
  Mutex mutex;
  std::vector<std::string> seen;
  app_->before_request([&](Request& req) -> std::optional<Response> {
    MutexLock lock(mutex);
    seen.push_back(req.method + " " + req.path);
    // A returned response ends the request before routing, so /gate/unknown gets 302 instead of
    // 404. With nullopt the request goes on to the router.
    if (starts_with(req.path, "/gate")) return redirect_response("/admin/setup");
    return std::nullopt;
  });
  start();
  auto c = client();
  EXPECT_EQ(404, c.Get("/nowhere")->status);
  auto gated = c.Get("/gate/unknown");
  EXPECT_EQ(302, gated->status);
  EXPECT_EQ("/admin/setup", gated->get_header_value("Location"));
  MutexLock lock(mutex);
  EXPECT_EQ((std::vector<std::string>{"GET /nowhere", "GET /gate/unknown"}), seen);
}

TEST_F(WebServer, HookAnsweringABodyClosesTheConnection) {
  app_->before_request([](Request& req) -> std::optional<Response> {
    if (req.path == "/gate") return redirect_response("/admin/setup");
    return std::nullopt;
  });
  start();
  // The hook answers without reading this body. On a connection kept open, the 100,000 unread
  // bytes would be taken for the next request, so the answer has to announce the close.
  const std::string body(100000, 'x');
  Connection raw(port_);
  raw.send("POST /gate HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
  const std::string answer = raw.read_response();
  EXPECT_EQ(0u, answer.rfind("HTTP/1.1 302", 0)) << answer.substr(0, 200);
  EXPECT_NE(std::string::npos, answer.find("Connection: close\r\n"));

  // A keep-alive client follows the close and its next request, on a new connection, works.
  auto c = client();
  c.set_keep_alive(true);
  auto first = c.Post("/gate", body, "text/plain");
  ASSERT_TRUE(first);
  EXPECT_EQ(302, first->status);
  auto second = c.Get("/ping");
  ASSERT_TRUE(second);
  EXPECT_EQ("pong", second->body);
}

TEST_F(WebServer, SessionCookie) {
  app_->add_routes({{"/login",
                     {"POST"},
                     [](Request& req) {
                       req.session.set("admin_logged_in", true);
                       return redirect_response("/admin/dashboard");
                     }},
                    {"/who", {"GET"}, [](Request& req) {
                       return text_response(req.session.flag("admin_logged_in") ? "admin" : "nobody");
                     }}});
  start();
  auto c = client();
  auto login = c.Post("/login", "", "text/plain");
  ASSERT_TRUE(login);
  const std::string set_cookie = login->get_header_value("Set-Cookie");
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  // Comparing the whole header pins the attributes and their order, not just their presence.
  EXPECT_EQ(cookie + "; HttpOnly; SameSite=Strict; Path=/", set_cookie);

  std::string tampered = cookie;
  // A last character that is already A becomes B, so the altered cookie differs from the real one
  // whatever it ended in.
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  struct Case {
    std::string cookie;
    std::string who;
  };
  // A cookie that is altered, empty, malformed or absent gives an empty session and a normal 200,
  // not an error.
  const Case cases[] = {
      {cookie, "admin"},
      {"lang=en; " + cookie, "admin"},
      {tampered, "nobody"},
      {"tintora_session=", "nobody"},
      {"tintora_session=%%%; x", "nobody"},
      {"", "nobody"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.cookie);
    auto r = c.Get("/who", {{"Cookie", cs.cookie}});
    ASSERT_TRUE(r);
    EXPECT_EQ(200, r->status);
    EXPECT_EQ(cs.who, r->body);
    // Reading the session sends no new cookie, and a rejected cookie is not cleared either.
    EXPECT_FALSE(r->has_header("Set-Cookie"));
  }
}

TEST_F(WebServer, StaticFiles) {
  start();
  struct Case {
    std::string path;
    std::string status_line;
  };
  const Case cases[] = {
      {"/static/app.css", "HTTP/1.1 200"},
      {"/static/missing.css", "HTTP/1.1 404"},
      {"/static/../secret.txt", "HTTP/1.1 404"},
      {"/static/%2e%2e/secret.txt", "HTTP/1.1 404"},
      {"/static/%2E%2E%2Fsecret.txt", "HTTP/1.1 404"},
      {"/static/..%5Csecret.txt", "HTTP/1.1 404"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.path);
    Connection raw(port_);
    // Written by hand so that dots and escapes reach the server exactly as spelled. The climbing
    // paths get the same 404 as a missing file.
    raw.send("GET " + cs.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string response = raw.read_response();
    EXPECT_EQ(0u, response.rfind(cs.status_line, 0)) << response;
    EXPECT_EQ(std::string::npos, response.find("outside"));
  }
  auto css = client().Get("/static/app.css");
  EXPECT_EQ("text/css; charset=utf-8", css->get_header_value("Content-Type"));
  EXPECT_EQ("body{}", css->body);
}

TEST_F(WebServer, FileAnswersStream) {
  std::string content;
  // The running numbers make a lost, repeated or misplaced chunk show up in the comparison. At 64
  // KiB a read, three million bytes take at least 46 calls of the content provider.
  for (int i = 0; content.size() < 3'000'000; ++i) content += std::to_string(i) + ",";
  std::ofstream(base() / "big.pdf", std::ios::binary) << content;
  std::ofstream(base() / "empty.pdf", std::ios::binary).close();
  app_->add_routes(
      {{"/big",
        {"GET"},
        [this](Request&) { return file_response(base() / "big.pdf", "application/pdf", "job.pdf"); }},
       {"/empty", {"GET"}, [this](Request&) {
          return file_response(base() / "empty.pdf", "application/pdf");
        }}});
  start();
  auto c = client();
  auto whole = c.Get("/big");
  ASSERT_TRUE(whole);
  EXPECT_EQ(200, whole->status);
  EXPECT_EQ("application/pdf", whole->get_header_value("Content-Type"));
  EXPECT_EQ(std::to_string(content.size()), whole->get_header_value("Content-Length"));
  EXPECT_EQ("attachment; filename=\"job.pdf\"", whole->get_header_value("Content-Disposition"));
  // EXPECT_EQ would print both three-megabyte strings on a failure.
  EXPECT_TRUE(whole->body == content);

  // Both ends of a byte range are included, so 10-19 is ten bytes: here "5,6,7,8,9,". The file
  // route answers 200, and to_library turns that into 206 because the request has a range.
  auto part = c.Get("/big", {{"Range", "bytes=10-19"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(206, part->status);
  EXPECT_EQ(content.substr(10, 10), part->body);

  // An empty file gets no content provider: to_library sends it as an ordinary empty body.
  auto empty = c.Get("/empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(200, empty->status);
  EXPECT_EQ("0", empty->get_header_value("Content-Length"));
  EXPECT_EQ("pong", c.Get("/ping")->body);  // the connection is still in order
}

TEST_F(WebServer, ErrorHandlerAnswers) {
  test_support::LogCapture capture;
  start();
  auto c = client();
  auto json = c.Post("/fail", R"({"a":1})", "application/json");
  ASSERT_TRUE(json);
  EXPECT_EQ(500, json->status);
  const auto body = nlohmann::json::parse(json->body);
  EXPECT_EQ(
      (nlohmann::json{
          {"error", "Internal server error"}, {"message", "route broke"}, {"type", "std::runtime_error"}}),
      body);
  auto page = c.Get("/fail");
  ASSERT_TRUE(page);
  EXPECT_EQ(500, page->status);
  EXPECT_EQ("text/html; charset=utf-8", page->get_header_value("Content-Type"));
  EXPECT_EQ(error_page("std::runtime_error"), page->body);
  // Both failures land in one capture, the POST's lines first, so the indexes checked below fall
  // in the GET's part.
  const auto lines = capture.messages(LogLevel::ERROR);
  ASSERT_EQ(20u, lines.size());
  EXPECT_EQ("Request URL: http://127.0.0.1:" + std::to_string(port_) + "/fail", lines[15]);
  EXPECT_EQ("Request method: GET", lines[16]);
}

TEST_F(WebServer, BodyLimits) {
  app_->set_max_body_bytes(1000);
  app_->add_routes({{"/upload",
                     {"POST"},
                     [](Request& req) {
                       size_t seen = 0;
                       const bool whole = req.read_multipart([](const UploadedFile&) { return true; },
                                                             [&](std::string_view data) {
                                                               // Returning false stops the reading and makes
                                                               // read_multipart return false, so the route itself
                                                               // chooses the 413. The 50-byte file passes; the
                                                               // 500-byte one is over this limit while still under
                                                               // the application's 1000.
                                                               seen += data.size();
                                                               return seen <= 100;  // the route's own limit
                                                             });
                       return text_response(whole ? "stored" : "too large", whole ? 200 : 413);
                     },
                     BodyMode::streamed}});
  start();
  auto c = client();
  c.set_keep_alive(true);
  auto over_app_limit = c.Post("/echo", std::string(2000, 'x'), "text/plain");
  ASSERT_TRUE(over_app_limit);
  EXPECT_EQ(413, over_app_limit->status);
  EXPECT_EQ("close", over_app_limit->get_header_value("Connection"));

  auto small = c.Post(
      "/upload", httplib::MultipartFormDataItems{{"f", std::string(50, 'a'), "a.pdf", "application/pdf"}});
  ASSERT_TRUE(small);
  EXPECT_EQ("stored", small->body);
  auto stopped = c.Post(
      "/upload", httplib::MultipartFormDataItems{{"f", std::string(500, 'a'), "a.pdf", "application/pdf"}});
  ASSERT_TRUE(stopped);
  EXPECT_EQ(413, stopped->status);
  EXPECT_EQ("close", stopped->get_header_value("Connection"));
  // A chunked body declares no length: the limit is counted while reading.
  auto chunked = c.Post(
      "/echo",
      [](size_t offset, httplib::DataSink& sink) {
        // Pieces go out at offsets 0 to 4000, 5,000 bytes in all, so the body is already over the
        // limit of 1000 with the second piece.
        const std::string piece(1000, 'y');
        if (offset >= 5000) sink.done();
        return offset >= 5000 || sink.write(piece.data(), piece.size());
      },
      "text/plain");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(413, chunked->status);
  EXPECT_EQ("pong", c.Get("/ping")->body);
}

// A chunked body declares no length; the buffered route's limit is counted as it arrives, and the answer
// comes without waiting for a body that never ends.
TEST_F(WebServer, EndlessChunkedBodyToABufferedRouteIsRefused) {
  app_->set_max_body_bytes(512ull * 1024 * 1024);
  start();
  Connection c(port_);
  ASSERT_TRUE(c.connected());
  c.send(
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
      "Transfer-Encoding: chunked\r\n\r\n");
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'z') + "\r\n";
  // Hex 10000 is 65,536, the size each chunk declares. The last chunk starts at or below the limit
  // and ends above it. No zero-size chunk follows, so a server waiting for the end of the body
  // would not answer.
  for (std::uint64_t sent = 0; sent <= MAX_BUFFERED_BODY_BYTES; sent += 0x10000) c.send(chunk);
  const std::string answer = c.read_response();
  EXPECT_TRUE(starts_with(answer, "HTTP/1.1 413")) << answer.substr(0, 200);
  EXPECT_NE(std::string::npos, answer.find("Connection: close")) << answer.substr(0, 200);
}

TEST_F(WebServer, TakenPortFailsToBind) {
  start();
  WebApp second(res_, SECRET);
  try {
    second.bind("127.0.0.1", port_);
    FAIL() << "a second server bound the same port";
  } catch (const std::runtime_error& e) {
    // This is the system's own text for the error, which bind() reads before it destroys its
    // server and puts into the exception.
    EXPECT_NE(std::string::npos, std::string(e.what()).find("Address already in use")) << e.what();
  }
}

TEST_F(WebServer, PortIsFreedWithoutServing) {
  int port = 0;
  {
    WebApp unserved(res_, SECRET);
    // The accept loop never runs here, so the destructor has to close the listening socket;
    // otherwise the bind below would find the port taken.
    port = unserved.bind("127.0.0.1", 0);
  }
  WebApp next(res_, SECRET);
  EXPECT_EQ(port, next.bind("127.0.0.1", port));
}

// Requests to /hold wait inside their handler until release, at the latest when this ends (held handlers
// would keep the server from stopping); the end waits until every handler has left, so none reads this
// once it is gone.
class HeldRequests {
 public:
  ~HeldRequests() {
    MutexLock lock(mutex_);
    released_ = true;
    changed_.notify_all();
    while (waiting_ != 0) changed_.wait(mutex_);
  }
  Route route() {
    return {"/hold", {"GET"}, [this](Request&) {
              MutexLock lock(mutex_);
              ++inside_;
              ++waiting_;
              changed_.notify_all();
              while (!released_) changed_.wait(mutex_);
              --waiting_;
              changed_.notify_all();
              return text_response("released");
            }};
  }
  /// Waits up to 10 s until n requests are inside; says whether they got there.
  bool wait_inside(int n) EXCLUDES(mutex_) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    MutexLock lock(mutex_);
    // Each arrival wakes this loop to count again, and the deadline ends it. It waits for exactly
    // n: a count that had already passed n would run to the deadline and give false.
    while (inside_ != n && changed_.wait_until(mutex_, deadline)) {
    }
    return inside_ == n;
  }
  int inside() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return inside_;
  }
  void release() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  Mutex mutex_;
  CondVar changed_;
  // Counts arrivals and never goes down, so a later wait_inside must include the earlier requests.
  int inside_ GUARDED_BY(mutex_) = 0;
  // Handlers that have entered and not yet left; the destructor waits for it to return to zero.
  int waiting_ GUARDED_BY(mutex_) = 0;
  // Stays true once set, so later requests pass straight through.
  bool released_ GUARDED_BY(mutex_) = false;
};

TEST_F(WebServer, IdleAndBusyConnectionsDoNotBlockOthers) {
  constexpr int IDLE = 40;
  constexpr int BUSY = 40;  // more than any worker pool the library would pick
  HeldRequests held;
  app_->add_routes({held.route()});
  start();
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < IDLE; ++i) {
    idle.push_back(std::make_unique<Connection>(port_));
    idle.back()->send(get_line("/ping"));
    ASSERT_NE(std::string::npos, idle.back()->read_response().find("pong"));  // then kept alive, idle
  }
  std::vector<std::unique_ptr<Connection>> busy;
  for (int i = 0; i < BUSY; ++i) {
    busy.push_back(std::make_unique<Connection>(port_));
    busy.back()->send(get_line("/hold"));
  }
  const bool all_inside = held.wait_inside(BUSY);
  // Asked while all 40 handlers are still held, so an answer proves that neither they nor the 40
  // idle connections use up the server's threads.
  auto r = client().Get("/ping");
  held.release();
  EXPECT_TRUE(all_inside) << held.inside() << " of " << BUSY << " requests reached their handler";
  ASSERT_TRUE(r);
  EXPECT_EQ("pong", r->body);
  for (auto& b : busy) EXPECT_NE(std::string::npos, b->read_response().find("released"));
}

// The server's connection threads of this process, by the name each gives itself.
int connection_threads() {
  int count = 0;
  // Linux lists each thread of the process as a directory here, with its name and a newline in
  // comm. The kernel keeps at most 15 characters of a name, exactly the length of
  // "http-connection"; a longer one would be cut and never match.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    if (test_support::read_file(task.path() / "comm") == "http-connection\n") ++count;
  return count;
}

// A thread per connection would let slow or idle clients take every file descriptor; at the ceiling the
// one idle longest makes room instead, and one inside a handler never does.
TEST_F(WebServer, ConnectionCeilingEvictsTheIdlestConnection) {
  constexpr int CEILING = 6;
  HeldRequests held;
  app_->add_routes({held.route()});
  // Must come before start(), because bind() builds the connection table with this ceiling.
  app_->set_max_connections(CEILING);
  start();
  // Two busy, then idle ones up to the ceiling: the first idle one half-sent a request, the rest nothing.
  std::vector<std::unique_ptr<Connection>> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(std::make_unique<Connection>(port_));
    busy.back()->send(get_line("/hold"));
  }
  // A connection counts as busy only once its handler runs. Without this wait, one of the two
  // could still look idle and be chosen for eviction.
  ASSERT_TRUE(held.wait_inside(2));
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < CEILING - 2; ++i) {
    idle.push_back(std::make_unique<Connection>(port_));
    // Half a request does not renew the connection's time stamp, so this one stays the oldest.
    if (i == 0) idle.back()->send("GET /ping HTTP/1.1\r\nHo");
    // Each connection is stamped on its own thread; the pause keeps those threads from registering
    // out of order.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // an order of age
  }
  // Each new one (kept open, so the ceiling stays reached) closes the oldest idle one, long before any
  // time-out would (the library closes an idle connection after 5 s).
  std::vector<std::unique_ptr<Connection>> fresh;
  // Two busy and four idle connections fill the ceiling of six, so new connection 0 evicts idle 0,
  // and so on up to 3. The fresh ones carry later stamps and are not chosen while an older idle
  // one remains.
  for (int i = 0; i < CEILING - 2; ++i) {
    fresh.push_back(std::make_unique<Connection>(port_));
    fresh.back()->send(get_line("/ping"));
    EXPECT_NE(std::string::npos, fresh.back()->read_response().find("pong")) << "new connection " << i;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ("", idle[i]->read_response()) << "idle connection " << i;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "idle connection " << i;
  }
  // Every connection busy: the next one is refused at once rather than left waiting. The closed ones'
  // threads end first, or a loaded machine would see their room-making time out instead.
  idle.clear();
  fresh.clear();
  ASSERT_TRUE(test_support::eventually([] { return connection_threads() == 2; }));
  std::vector<std::unique_ptr<Connection>> more;
  for (int i = 0; i < CEILING - 2; ++i) {
    more.push_back(std::make_unique<Connection>(port_));
    more.back()->send(get_line("/hold"));
  }
  // The two requests held since the beginning count too: 2 + 4 = 6.
  ASSERT_TRUE(held.wait_inside(CEILING));
  // It sends no request: with no idle connection to evict, the 503 is written as soon as the
  // connection is accepted.
  Connection refused(port_);
  EXPECT_TRUE(starts_with(refused.read_response(), "HTTP/1.1 503 Service Unavailable"));
  held.release();
  for (auto& b : busy) EXPECT_NE(std::string::npos, b->read_response().find("released"));
}

}  // namespace
}  // namespace tintora
