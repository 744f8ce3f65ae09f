/*
 * Accepts clients on a Unix stream socket and answers their lines through a handler. Accept starts
 * itself again after each connection and gives the client a Session, which alternates between
 * reading a line and writing its reply. A session has one operation pending at a time, so replies
 * keep the order of the lines.
 */
#include "simulator/ControlServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace devsim {

namespace {
constexpr size_t kMaxLine = 4096;
}

// Must be held by a shared_ptr before Read is called. Each pending operation's handler keeps a
// reference, so a session that starts no further operation is destroyed and its socket closes.
class ControlServer::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(boost::asio::local::stream_protocol::socket socket, Handler handler)
      : socket_(std::move(socket)), handler_(std::move(handler)), in_(kMaxLine) {}

  void Read() {
    auto self = shared_from_this();
    boost::asio::async_read_until(socket_, in_, '\n', [self](const boost::system::error_code& ec, size_t n) {
      if (ec) return;  // closed, or a line longer than kMaxLine: drop the client
      // The buffer may already hold later lines, so just n bytes, newline included, are taken. If
      // "a\nb\n" arrives at once, n is 2 and "b\n" waits for the next Read.
      std::string line(boost::asio::buffers_begin(self->in_.data()),
                       boost::asio::buffers_begin(self->in_.data()) + static_cast<std::ptrdiff_t>(n));
      self->in_.consume(n);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      // Kept in a member because async_write does not copy the data, which must live until the
      // write completes.
      self->out_ = self->handler_(line);
      if (self->out_.empty()) return self->Read();
      boost::asio::async_write(self->socket_, boost::asio::buffer(self->out_),
                               [self](const boost::system::error_code& wec, size_t) {
                                 if (!wec) self->Read();
                               });
    });
  }

 private:
  boost::asio::local::stream_protocol::socket socket_;
  Handler handler_;
  boost::asio::streambuf in_;
  std::string out_;
};

ControlServer::ControlServer(boost::asio::io_service& io, std::string path, Handler handler)
    : path_(std::move(path)), handler_(std::move(handler)), acceptor_(io) {
  struct stat st {};
  // lstat looks at a symbolic link itself, so a link is refused even if it leads to a socket.
  if (lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw std::runtime_error("control path " + path_ + " exists and is not a socket");
    ::unlink(path_.c_str());
  }
  boost::system::error_code ec;
  const boost::asio::local::stream_protocol::endpoint ep(path_);
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("cannot listen on " + path_ + ": " + ec.message());
  Accept();
}

ControlServer::~ControlServer() {
  boost::system::error_code ec;
  acceptor_.close(ec);
  ::unlink(path_.c_str());
}

void ControlServer::Accept() {
  acceptor_.async_accept([this](const boost::system::error_code& ec, boost::asio::local::stream_protocol::socket s) {
    // The server may already be destroyed here, so no member may be touched.
    if (ec == boost::asio::error::operation_aborted) return;
    if (!ec) std::make_shared<Session>(std::move(s), handler_)->Read();
    Accept();
  });
}

}  // namespace devsim
