/*
 * Sets up the front task's shared record around one link-up channel and translates hub items into
 * link events. The channel's sender ends up both in the shared inputs and in the record, while its
 * receiver waits there to be moved into the hub.
 */
#include "sync/transport/front_shared.h"

#include "base/error.h"

namespace qv::sync::transport {

namespace {

SyncSharedInputs with_link_up(SyncSharedInputs inputs, const LinkUpSender& link_up) {
  inputs.link_up = link_up;
  return inputs;
}

}  // namespace

// Moves the payload out of a frame or ended-link item, which must not be read again afterwards.
// When the result is none the item is untouched, so the caller can still handle a stop, request,
// link-up or session item.
std::optional<LinkEvent> link_event_of(HubItem& item) {
  return std::visit(
      [](auto& v) -> std::optional<LinkEvent> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, HubOplog>) return LinkEvent{LinkEvent::Oplog{}};
        else if constexpr (std::is_same_v<T, HubWorks>) return LinkEvent{LinkEvent::WorksReady{}};
        else if constexpr (std::is_same_v<T, HubTick>) return LinkEvent{LinkEvent::Tick{}};
        else if constexpr (std::is_same_v<T, HubFrame>) return LinkEvent{LinkEvent::Frame{std::move(v.event)}};
        else if constexpr (std::is_same_v<T, HubLinkClosed>)
          return LinkEvent{LinkEvent::LinkClosed{std::move(v.event)}};
        else if constexpr (std::is_same_v<T, HubLinkChannelClosed>) panic(std::string(kLinkChannelsNeverClose));
        else return std::nullopt;
      },
      item);
}

// Delegates so that the channel's two halves have a name while the members are initialised from
// them.
FrontShared::FrontShared(SyncSharedInputs inputs, rt::Executor executor)
    : FrontShared(rt::bounded_channel<HandshakenLink>(kLinkUpCapacity), std::move(inputs), std::move(executor)) {}

FrontShared::FrontShared(std::pair<LinkUpSender, LinkUpReceiver> channel,
                         SyncSharedInputs inputs, rt::Executor executor)
    : shared(with_link_up(std::move(inputs), channel.first)),
      hub(std::move(executor)),
      link_up(channel.first),
      link_up_rx(std::move(channel.second)) {}

}  // namespace qv::sync::transport
