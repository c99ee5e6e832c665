// Commands a test sends to the running fake program (tavro-fake-community
// --control) on its standard input, one a line, to change what the fake does
// while a launcher talks to it and to see what came in:
//
//   fail ROUTE STATUS   answer every request of ROUTE with STATUS from now on
//   delay ROUTE MS      hold every request of ROUTE for MS milliseconds
//   stall ROUTE BYTES [PACE]  send BYTES of each reply body of ROUTE, then
//                       nothing more until "release"; with PACE, the whole
//                       body goes at about PACE bytes a second
//   corrupt ROUTE       answer ROUTE with every body byte inverted (same size)
//   hang-up ROUTE       close the connection of every request of ROUTE
//                       unanswered, as a community out of reach does
//   clear               drop every fail and delay
//   release             end every delay and stall that is waiting now
//   revoke              refuse every token handed out so far (401)
//   shift-digests       list every session mission with a new SHA-256 on each
//                       GET /sessions (one that never matches its file)
//   launcher-release V  serve a Linux launcher build of version V in /info
//   update-request T V  the server list asks players, since time T, to move
//                       to launcher version V ("update_request" of /servers)
//   requests [ROUTE]    the requests received so far (only those of ROUTE;
//                       the last 10000 of all)
//   count ROUTE         how many requests of ROUTE came in so far, all of them
//   installer ROUTE BYTES  serve a made-up TeamSpeak 3 installer of BYTES bytes
//                       at ROUTE; the reply is its SHA-256
//   job JSON            hand JSON to the next POST /eden/poll as an editor job
//
// ROUTE is a route or route pattern of fake_community.h ("/servers",
// "/mods/9101/files/*"). Only the process that started the fake can write to
// its standard input, so the control reaches no one else.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tests/support/fake_service/fake_community.h"

namespace tavro::test {

// The fault of a "--fail ROUTE=STATUS" or "--delay ROUTE=MS" switch and of the
// matching control commands; `kind` is "fail", "delay" or "stall".
std::optional<Fault> scripted_fault(std::string_view kind, int n);

// Runs one command line and gives its one-line reply: "ok"; for "requests" a
// JSON array of {"method", "route", "target", "authorization", "range", "body"} (the
// body "" when it isn't UTF-8 text); for "installer" the digest; or
// "error: " and what was wrong.
std::string run_control(FakeCommunity& fake, std::string_view line);

}  // namespace tavro::test
