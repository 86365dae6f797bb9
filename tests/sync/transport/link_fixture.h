// Loopback TCP links and recording LAN pumps that stall (keep what is queued) or drain on command.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sync/transport/link_set.h"

namespace qv::test {

namespace tr = sync::transport;
using boost::asio::ip::tcp;

struct Loopback {
  boost::asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
  std::vector<tcp::socket> far_ends;

  tr::HandshakenLink link(const std::string& peer, uint8_t id_byte) {
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    far_ends.push_back(acceptor.accept());
    tr::LinkId id{};
    id.fill(id_byte);
    return tr::HandshakenLink{std::move(client), peer, id};
  }
};

class FakePumps final : public tr::LinkPumps {
 public:
  tr::PumpTasks start(tr::PumpStart start) override {
    started.push_back(start);
    return {};
  }
  // The queues of the peer's latest link.
  tr::LinkQueues& queues(const std::string& peer) {
    for (auto it = started.rbegin(); it != started.rend(); ++it)
      if (it->peer_id == peer) return *it->queues;
    throw std::out_of_range(peer);
  }
  // What the writer does when it takes the frames.
  void drain(const std::string& peer) {
    tr::LinkQueues& q = queues(peer);
    while (auto frame = q.frames.try_pop()) q.queued_bytes -= (*frame)->size();
  }
  void end_writer(const std::string& peer) {
    queues(peer).frames.close();
    queues(peer).blobs.close();
  }

  std::vector<tr::PumpStart> started;
};

}  // namespace qv::test
