// The one file that sees the HTTP library: it turns the library's requests into ours, runs
// WebApp::handle and writes our answers back.
#include <cpp-httplib/httplib.h>
// On Windows the library includes windows.h, whose ERROR is one of our log levels.
#undef ERROR

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <thread>

#include "base/logging.h"
#include "platform/mutex.h"
#include "platform/system.h"
#include "platform/threads.h"
#include "web/web_app.h"

namespace tintora {
namespace {

constexpr size_t FILE_CHUNK_BYTES = 64 * 1024;
constexpr size_t KEEP_ALIVE_MAX_COUNT = 1000;
// A phone on a weak signal may pause for some seconds mid-upload; an idle kept-alive connection is
// closed sooner, since a browser opens a new one at once.
constexpr time_t READ_TIMEOUT_SECONDS = 15;
constexpr time_t WRITE_TIMEOUT_SECONDS = 15;
constexpr time_t KEEP_ALIVE_TIMEOUT_SECONDS = 5;
constexpr size_t MAX_CONNECTIONS = 512;
// How long the accepting thread waits for the thread of a connection it shut down to end. A shut-down
// socket wakes its thread at once, so this is only reached when something is badly wrong.
constexpr auto ROOM_WAIT = std::chrono::seconds(2);
// After a connection gave its thread up for a new one: how often, and how far apart, the new one's start
// is tried while the old thread ends.
constexpr int START_ATTEMPTS = 200;
constexpr auto START_RETRY_WAIT = std::chrono::milliseconds(1);
// A thread that cannot start is logged at most this often: a flood of connections must not flood the log.
constexpr auto THREAD_FAILURE_LOG_INTERVAL = std::chrono::seconds(10);

// At most this many connections, each with its thread, at once: a quarter of the open-file limit leaves
// the rest to the database, uploads and documents, and a quarter of the address space (where it is
// capped) the rest to rendering and conversions.
size_t connection_ceiling() {
  size_t ceiling = MAX_CONNECTIONS;
  if (const size_t files = open_file_limit(); files != 0) ceiling = std::min(ceiling, files / 4);
  if (const size_t space = address_space_limit(); space != 0)
    ceiling = std::min(ceiling, space / 4 / thread_stack_bytes());
  return std::max<size_t>(ceiling, 8);
}

// The connections and their threads, one thread each, at most `ceiling` threads at once: a thread that
// is still ending counts until it has ended. So that there is always room for a new customer, at the
// ceiling the connection idle longest (waiting for a request, or trickling one in) is shut down and its
// thread waited for; one inside a handler is never chosen. Only when every connection is busy is the new
// one refused with 503.
class Connections {
 public:
  explicit Connections(size_t ceiling) : ceiling_(ceiling) {}

  /// On the accepting thread, before a connection's thread starts. False: no room, nothing reserved.
  bool reserve() {
    MutexLock lock(mutex_);
    if (threads_ >= ceiling_ && !make_room(ceiling_)) return false;
    ++threads_;
    return true;
  }

  /// On the accepting thread, holding a reservation whose thread could not start (the system has no
  /// thread for it now): shuts down the idlest connection and waits for its thread to end, so that the
  /// next start can take its place. False when there is none to shut down, or it did not end in time.
  bool free_a_thread() {
    MutexLock lock(mutex_);
    return make_room(threads_);
  }

  /// A reserved thread never started.
  void release() {
    MutexLock lock(mutex_);
    --threads_;
    ended_.notify_all();
  }

  /// On the connection's own thread, before its first request.
  void admit(socket_t sock) {
    MutexLock lock(mutex_);
    entries_.push_back(Entry{sock, Clock::now(), false, false});
    current_ = std::prev(entries_.end());
    current_set_ = true;
  }

  /// On the connection's thread after its last request, before its socket is closed: once closed, the
  /// socket's number may belong to a new connection, which room-making must never shut down.
  void forget() {
    MutexLock lock(mutex_);
    if (current_set_) entries_.erase(current_);
    current_set_ = false;
  }

  /// On the connection's thread at its end: its thread's reservation goes (and its entry, if forget did
  /// not run).
  void leave() {
    MutexLock lock(mutex_);
    if (current_set_) entries_.erase(current_);
    current_set_ = false;
    --threads_;
    ended_.notify_all();
  }

  /// The calling connection's thread starts (true) or ends (false) handling a request, or (touch) is
  /// still sending an answer.
  void set_busy(bool busy) {
    MutexLock lock(mutex_);
    if (!current_set_) return;
    current_->busy = busy;
    current_->last = Clock::now();
  }
  void touch() {
    MutexLock lock(mutex_);
    if (current_set_) current_->last = Clock::now();
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    socket_t sock;
    Clock::time_point last;  ///< when it last made progress
    bool busy;               ///< inside a handler
    bool evicted;            ///< shut down, its thread not yet gone
  };

  // Shuts down the idlest connection and waits until fewer than `below` threads run.
  bool make_room(size_t below) REQUIRES(mutex_) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (!it->busy && !it->evicted && (oldest == entries_.end() || it->last < oldest->last)) oldest = it;
    if (oldest == entries_.end()) return false;
    oldest->evicted = true;
    shutdown_socket(static_cast<std::intptr_t>(oldest->sock));
    const auto deadline = Clock::now() + ROOM_WAIT;
    while (threads_ >= below)
      if (!ended_.wait_until(mutex_, deadline)) return threads_ < below;
    return true;
  }

  const size_t ceiling_;
  Mutex mutex_;
  CondVar ended_;
  std::list<Entry> entries_ GUARDED_BY(mutex_);  ///< the oldest first
  size_t threads_ GUARDED_BY(mutex_) = 0;        ///< reserved, running or ending
  // Each connection's thread keeps its own entry (a list iterator stays valid until erased).
  static thread_local std::list<Entry>::iterator current_;
  static thread_local bool current_set_;
};

thread_local std::list<Connections::Entry>::iterator Connections::current_;
thread_local bool Connections::current_set_ = false;

// A handler runs: its connection is not to be evicted meanwhile.
class BusyConnection {
 public:
  explicit BusyConnection(Connections& c) : connections_(c) { connections_.set_busy(true); }
  ~BusyConnection() { connections_.set_busy(false); }
  BusyConnection(const BusyConnection&) = delete;
  BusyConnection& operator=(const BusyConnection&) = delete;

 private:
  Connections& connections_;
};

void refuse_connection(socket_t sock) {
  static const std::string answer =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 19\r\nConnection: close\r\n\r\nService Unavailable";
#ifdef _WIN32
  ::send(sock, answer.data(), static_cast<int>(answer.size()), 0);  // Winsock raises no SIGPIPE
#else
  ::send(sock, answer.data(), answer.size(), MSG_NOSIGNAL);
#endif
  shutdown_socket(static_cast<std::intptr_t>(sock));
  httplib::detail::close_socket(sock);
}

// Set while the accepting thread hands the library a connection it has no thread for: the library's task
// then refuses the connection instead of serving it, so no request ever runs on the accepting thread.
thread_local bool refusing = false;

// The library's pool gives each connection a worker for as long as it is kept alive, so a few idle
// browser connections would starve every other request. One thread per connection instead, within the
// ceiling of Connections; shutdown waits until all of them have ended, because they use the server.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(Connections& connections) : connections_(connections) {}

  // On the accepting thread.
  void enqueue(std::function<void()> fn) override {
    if (!connections_.reserve()) return refuse(fn);
    if (start(fn)) return;
    // Each idle connection holds a thread (and its stack): when the system will give no more, the
    // idlest gives its own up to the new one.
    if (connections_.free_a_thread()) {
      // The freed thread has left its connection, but its stack goes back only once it has ended: a few
      // short tries give it that moment.
      for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
        if (start(fn)) return;
        std::this_thread::sleep_for(START_RETRY_WAIT);
      }
    }
    connections_.release();
    refuse(fn);
  }

  void shutdown() override {
    MutexLock lock(mutex_);
    while (active_ != 0) idle_.wait(mutex_);
  }

 private:
  bool start(const std::function<void()>& fn) {
    {
      MutexLock lock(mutex_);
      ++active_;
    }
    try {
      std::thread([this, fn] {
        set_thread_name("http-connection");
        run(fn);
      }).detach();
      return true;
    } catch (const std::exception& e) {  // no thread (system_error), or no memory for its state
      ended();
      const auto now = std::chrono::steady_clock::now();
      if (now - last_failure_log_ >= THREAD_FAILURE_LOG_INTERVAL) {
        last_failure_log_ = now;
        log_warning("Cannot start a thread for an HTTP connection: " + std::string(e.what()));
      }
      return false;
    }
  }

  static void refuse(const std::function<void()>& fn) {
    refusing = true;
    fn();
    refusing = false;
  }

  void run(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      log_error("HTTP connection failed: " + std::string(e.what()));
    } catch (...) {
      log_error("HTTP connection failed");
    }
    ended();
  }

  void ended() {
    MutexLock lock(mutex_);
    --active_;
    idle_.notify_all();
  }

  Connections& connections_;
  Mutex mutex_;
  CondVar idle_;
  size_t active_ GUARDED_BY(mutex_) = 0;
  // Only the accepting thread reads and writes it.
  std::chrono::steady_clock::time_point last_failure_log_{};
};

// The body on the connection. The library's reader calls back into our receivers; an error thrown by them
// is carried past the library's code and thrown again here.
class ConnectionBody : public BodySource {
 public:
  ConnectionBody(const httplib::ContentReader& reader, const httplib::Request& req, httplib::Response& res)
      : reader_(reader), req_(req), res_(res) {}

  bool read(const DataReceiver& on_data) override {
    if (req_.is_multipart_form_data()) throw BodyError(400, "A multipart body can only be read as parts");
    return finish(reader_([&](const char* data, size_t n) {
      return guard([&] { return on_data({data, n}); });
    }));
  }

  bool read_multipart(const PartReceiver& on_part, const DataReceiver& on_data) override {
    if (!req_.is_multipart_form_data()) throw BodyError(400, "The request body is not multipart/form-data");
    return finish(reader_(
        [&](const httplib::MultipartFormData& part) {
          return guard([&] {
            return on_part(UploadedFile{part.name, part.filename, part.content_type, {}});
          });
        },
        [&](const char* data, size_t n) { return guard([&] {
                                            return on_data({data, n});
                                          }); }));
  }

 private:
  template <class F>
  bool guard(F&& f) {
    try {
      if (f()) return true;
      stopped_ = true;
    } catch (...) {
      error_ = std::current_exception();
    }
    return false;
  }

  bool finish(bool ok) {
    if (error_) std::rethrow_exception(error_);
    if (ok) return true;
    if (stopped_) return false;
    throw BodyError(res_.status >= 400 ? res_.status : 400, "The request body could not be read");
  }

  const httplib::ContentReader& reader_;
  const httplib::Request& req_;
  httplib::Response& res_;
  bool stopped_ = false;
  std::exception_ptr error_;
};

bool library_header(const std::string& name) {
  for (const char* own : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"})
    if (name == own) return true;
  return false;
}

Request from_library(const httplib::Request& hr) {
  Request req = make_request(hr.method, hr.target);
  for (const auto& [name, value] : hr.headers)
    if (!library_header(name)) req.headers.emplace_back(name, value);
  const bool v6 = hr.local_addr.find(':') != std::string::npos;
  req.local_address = (v6 ? "[" + hr.local_addr + "]" : hr.local_addr) + ":" + std::to_string(hr.local_port);
  req.remote_addr = hr.remote_addr;
  req.set_body_source(nullptr);
  return req;
}

// A streamed body runs after the handler; its failure can only end the connection, so it is logged here.
bool write_stream(const BodyStream& stream, httplib::DataSink& sink) {
  try {
    const bool done =
        stream([&sink](std::string_view piece) { return sink.write(piece.data(), piece.size()); });
    if (done) sink.done();
    release_free_memory();  // a long answer's buffers go back to the system, not to the heap's reserve
    return done;
  } catch (const std::exception& e) {
    log_error("A streamed answer failed part-way: " + std::string(e.what()));
    return false;
  }
}

void to_library(Response&& res, const httplib::Request& hr, httplib::Response& out,
                Connections& connections) {
  out.status = res.status;
  for (const auto& [name, value] : res.headers) out.set_header(name, value);
  if (res.file && res.file->size() > 0) {
    std::shared_ptr<FileBody> file = res.file;
    out.set_content_provider(static_cast<size_t>(file->size()), res.content_type,
                             [file, &connections](size_t offset, size_t length, httplib::DataSink& sink) {
                               connections.touch();  // a download in progress is not idle
                               const std::string chunk =
                                   file->read(offset, std::min(length, FILE_CHUNK_BYTES));
                               return !chunk.empty() && sink.write(chunk.data(), chunk.size());
                             });
  } else if (res.stream) {
    out.set_chunked_content_provider(
        res.content_type, [stream = std::move(res.stream), &connections](size_t, httplib::DataSink& sink) {
          connections.touch();
          return write_stream(stream, sink);
        });
  } else {
    // Handed over, not copied: set_content would copy the body once more.
    out.body = std::move(res.body);
    out.set_header("Content-Type", res.content_type);
  }
  // The library answers a Range header from whatever body we give; the status must say so.
  const bool has_body = !out.body.empty() || (res.file && res.file->size() > 0);
  if (out.status == 200 && !hr.ranges.empty() && has_body) out.status = 206;
}

// A port that another socket holds must fail the bind: the library's default SO_REUSEPORT would share it.
void reuse_address_only(socket_t sock) {
  set_exclusive_bind_option(static_cast<std::intptr_t>(sock));
}

// The library listens with a backlog of 5: a browser opening its six connections at once, or a burst of
// clients, would see refused SYNs and retry a second later. Listening again on the bound socket raises
// the backlog (on Windows the second call changes nothing and does no harm).
class LibraryServer : public httplib::Server {
 public:
  explicit LibraryServer(size_t ceiling) : connections(ceiling == 0 ? connection_ceiling() : ceiling) {}
  void widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }
  // Only the accept loop closes the socket: one bound but never served would stay open.
  void close_unserved() {
    const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) httplib::detail::close_socket(sock);
  }

  Connections connections;

 private:
  bool process_and_close_socket(socket_t sock) override {
    if (refusing) {
      refuse_connection(sock);
      return false;
    }
    connections.admit(sock);
    struct Leave {
      Connections& c;
      ~Leave() { c.leave(); }
    } leave{connections};
    return httplib::Server::process_and_close_socket(sock);
  }
  void before_close_socket(socket_t) override { connections.forget(); }
};

}  // namespace

struct WebApp::Server {
  explicit Server(size_t ceiling) : http(ceiling) {}
  LibraryServer http;
};

// Here rather than in web_app.cpp because both need Server complete.
WebApp::WebApp(std::filesystem::path resources_dir, std::string session_secret)
    : resources_dir_(std::move(resources_dir)),
      session_secret_(std::move(session_secret)),
      templates_(resources_dir_ / "templates") {
  if (session_secret_.empty()) throw std::invalid_argument("The session-signing secret is empty");
  router_.add({"/static/<path:path>", {"GET"}, [this](Request& req) { return serve_static(req); }});
}

WebApp::~WebApp() {
  stop();
  MutexLock lock(state_mutex_);
  if (server_ && !served_) server_->http.close_unserved();
}

int WebApp::bind(const std::string& host, int port) {
  if (server_) throw std::logic_error("WebApp::bind called twice");
  server_ = std::make_unique<Server>(max_connections_);
  LibraryServer& http = server_->http;
  http.new_task_queue = [connections = &http.connections] { return new ThreadPerConnection(*connections); };
  http.set_tcp_nodelay(true);
  http.set_keep_alive_max_count(KEEP_ALIVE_MAX_COUNT);
  http.set_socket_options(reuse_address_only);
  // handle() never throws; this is the net for our own conversion code.
  http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("Internal Server Error", TEXT_TYPE);
  });
  http.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response&) {
        return httplib::Server::HandlerResponse::Unhandled;  // keep the handlers' own bodies
      }));
  http.set_read_timeout(READ_TIMEOUT_SECONDS, 0);
  http.set_write_timeout(WRITE_TIMEOUT_SECONDS, 0);
  http.set_keep_alive_timeout(KEEP_ALIVE_TIMEOUT_SECONDS);
  Connections& connections = http.connections;
  const auto plain = [this, &connections](const httplib::Request& hr, httplib::Response& res) {
    BusyConnection busy(connections);
    Request req = from_library(hr);
    to_library(handle(req), hr, res, connections);
  };
  const auto with_body = [this, &connections](const httplib::Request& hr, httplib::Response& res,
                                              const httplib::ContentReader& reader) {
    BusyConnection busy(connections);
    Request req = from_library(hr);
    req.set_body_source(std::make_shared<ConnectionBody>(reader, hr, res));
    to_library(handle(req), hr, res, connections);
  };
  http.Get(".*", plain);
  http.Options(".*", plain);
  http.Post(".*", with_body);
  http.Put(".*", with_body);
  http.Patch(".*", with_body);
  http.Delete(".*", with_body);

  const int bound = port == 0 ? http.bind_to_any_port(host) : (http.bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    const std::string why = last_socket_error();
    server_.reset();
    throw std::runtime_error("Cannot listen on " + host + ":" + std::to_string(port) + ": " + why);
  }
  http.widen_backlog();
  return bound;
}

void WebApp::serve() {
  if (!server_) throw std::logic_error("WebApp::serve before bind");
  {
    MutexLock lock(state_mutex_);
    if (stop_requested_) return;
    serving_ = true;
    served_ = true;
  }
  const bool ok = server_->http.listen_after_bind();
  {
    MutexLock lock(state_mutex_);
    serving_ = false;
  }
  if (!ok) throw std::runtime_error("The HTTP server stopped: accepting a connection failed");
}

void WebApp::listen(const std::string& host, int port) {
  bind(host, port);
  serve();
}

void WebApp::stop() {
  MutexLock lock(state_mutex_);
  stop_requested_ = true;
  // The library's stop does nothing until its accept loop runs, so wait for that.
  while (serving_ && !server_->http.is_running()) {
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.lock();
  }
  if (serving_) server_->http.stop();
}

}  // namespace tintora
