// How each handler family's operations reach their route rows. Every family has one wiring file
// (wire_<family>.cpp) holding two things: the APIserver step that builds the family's handlers
// from the server's collaborators (APIserver::Wire<Family>, called by Initialize in order), and
// the BindRows overloads below, one per handler class, each binding every row that class
// serves with one common::Bind line per row. A handler test calls the BindRows of the handler
// it drives, so it serves its rows exactly as the daemon binds them.
//
// A row left unbound is not registered (its path answers the router's 404 or 405);
// APIserverTest.EveryRowOfTheRouteTableIsBound makes sure none is.
#pragma once

#include "src/app/routes.h"

namespace clientui {
class Account;
class ClientWs;
class Content;
class Handler;
class ItemState;
class Lists;
class Signup;
class Views;
}  // namespace clientui
namespace panel {
class Analytics;
class Campaigns;
class Handler;
class BrandSettings;
class Feed;
class OnlineUsers;
class Segments;
class Servers;
class Devices;
class Grants;
class Playlists;
class Subscribers;
}  // namespace panel
namespace portal {
class Handler;
}
namespace commerce {
class HelioHandler;
class MMGHandler;
class PayPalHandler;
class StripeHandler;
class WebhookHandler;
}  // namespace commerce
namespace crm {
class Handler;
}
namespace webshop {
class Handler;
}
namespace public_ {
class Handler;
}
namespace statsapi {
class Handler;
}
namespace tracking {
class Handler;
}

namespace app {

// wire_public.cpp
void BindRows(const public_::Handler& h, Operations& ops);
void BindRows(const tracking::Handler& h, Operations& ops);
// wire_stats.cpp (the feed registers connections: not const)
void BindRows(statsapi::Handler& h, Operations& ops);
// wire_client.cpp
void BindRows(const clientui::Handler& h, Operations& ops);
void BindRows(const clientui::Content& h, Operations& ops);
void BindRows(const clientui::Lists& h, Operations& ops);
void BindRows(const clientui::ItemState& h, Operations& ops);
void BindRows(const clientui::Account& h, Operations& ops);
void BindRows(const clientui::Views& h, Operations& ops);
void BindRows(const clientui::ClientWs& h, Operations& ops);
// The sign-up, its confirmation and the poll.
void BindRows(const clientui::Signup& h, Operations& ops);
// wire_panel.cpp
void BindRows(const panel::Handler& h, Operations& ops);
// wire_panel_feed.cpp (the WebSocket; the online devices behind the panel guard)
void BindRows(const panel::Feed& h, Operations& ops);
void BindRows(const panel::OnlineUsers& h, Operations& ops);
// wire_panel_servers.cpp (rows behind the panel guard)
void BindRows(const panel::Servers& h, Operations& ops);
void BindRows(const panel::BrandSettings& h, Operations& ops);
// wire_panel_subscribers.cpp (rows behind the panel guard)
void BindRows(const panel::Subscribers& h, Operations& ops);
void BindRows(const panel::Devices& h, Operations& ops);
void BindRows(const panel::Grants& h, Operations& ops);
void BindRows(const panel::Playlists& h, Operations& ops);
// wire_portal.cpp
void BindRows(const portal::Handler& h, Operations& ops);
// wire_panel_analytics.cpp (rows behind the panel guard)
void BindRows(const panel::Analytics& h, Operations& ops);
void BindRows(const panel::Segments& h, Operations& ops);
void BindRows(const panel::Campaigns& h, Operations& ops);
// wire_commerce.cpp
void BindRows(const commerce::WebhookHandler& h, Operations& ops);
void BindRows(const commerce::StripeHandler& h, Operations& ops);
void BindRows(const commerce::PayPalHandler& h, Operations& ops);
void BindRows(const commerce::HelioHandler& h, Operations& ops);
void BindRows(const commerce::MMGHandler& h, Operations& ops);
// wire_crm.cpp
void BindRows(const crm::Handler& h, Operations& ops);
void BindRows(const webshop::Handler& h, Operations& ops);

}  // namespace app
