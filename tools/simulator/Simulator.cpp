/*
 * Plays a set of temperature-controller devices on a CAN port and makes them misbehave on command.
 * A request travels from OnFrame to the addressed node's SimDevice, then through Emit, which
 * applies corruption and lateness, to Write. Advance does all that has fallen due and NextDue
 * gives the time of the next such thing; the owner is to call Advance at that time, and Notify
 * wakes it when a due time may have moved. Execute changes the same nodes and counters by text
 * commands. Nothing here takes a lock, so frames reach the object through the post function given
 * to Start, which must run them on the thread of the other calls.
 */
#include "simulator/Simulator.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <sstream>

namespace devsim {

namespace {

// Least time between two bursts of a flood. A rate of 5000 frames per second sends about 10 per
// tick, while one of 100 needs five ticks to earn a frame.
constexpr auto kFloodTick = std::chrono::milliseconds(2);

std::string Hex(const platform::ICanBusIO::CanMessageRaw& f) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(f.identifier));
  std::string s(buf, static_cast<size_t>(n));
  s += " [";
  for (unsigned i = 0; i < f.length && i < 8; ++i) {
    n = std::snprintf(buf, sizeof buf, "%s%02x", i ? " " : "", f.data[i]);
    s.append(buf, static_cast<size_t>(n));
  }
  return s + "]";
}

// The range test is written as !(v >= lo) because strtod also reads "nan", for which every
// comparison is false; v < lo would let it through. errno is cleared first since strtod sets it on
// overflow but does not reset it. out is untouched on failure.
bool ToNumber(const std::string& t, double lo, double hi, double* out) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(t.c_str(), &end);
  if (t.empty() || *end != '\0' || errno != 0 || !(v >= lo) || v > hi) return false;
  *out = v;
  return true;
}

// Digits alone are allowed because stoul would accept "-1" and wrap it. Nine digits at most
// (999999999) fit even a 32-bit unsigned long, so stoul cannot throw.
bool ToUnsigned(const std::string& t, unsigned long hi, unsigned long* out) {
  if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos || t.size() > 9) return false;
  const unsigned long v = std::stoul(t);
  if (v > hi) return false;
  *out = v;
  return true;
}

std::string Fixed(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Thrown by the checks inside Execute and caught there; text becomes the part of the reply after
// "error: ".
struct CommandError {
  std::string text;
};

// "MM-DDTHH:MM:SS", the device's own clock reading (it has no year).
bool ToErrorStamp(const std::string& t, wire::ErrorStamp* out) {
  unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // Takes whatever follows the seconds. "1-02T03:04:05x" has the required 14 characters, but the x
  // makes a sixth conversion, so the count is not 5 and the text is refused.
  char end = 0;
  if (t.size() != 14 || std::sscanf(t.c_str(), "%2u-%2uT%2u:%2u:%2u%c", &mo, &d, &h, &mi, &s, &end) != 5)
    return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return false;
  out->month = static_cast<uint8_t>(mo);
  out->day = static_cast<uint8_t>(d);
  out->hour = static_cast<uint8_t>(h);
  out->minute = static_cast<uint8_t>(mi);
  out->second = static_cast<uint8_t>(s);
  return true;
}

}  // namespace

// now, log and wake are called without a check and get no default, and now is needed already in
// this constructor; wall_time may be left empty.
Simulator::Simulator(platform::ICanBusIO::Ptr bus, Options options, Hooks hooks)
    : bus_(std::move(bus)), opt_(options), hooks_(std::move(hooks)), rng_(options.seed),
      self_(std::make_shared<Simulator*>(this)) {
  if (!hooks_.wall_time) {
    hooks_.wall_time = [] {
      const std::time_t t = std::time(nullptr);
      std::tm tm{};
      localtime_r(&t, &tm);
      wire::ErrorStamp s;
      s.month = static_cast<uint8_t>(tm.tm_mon + 1);
      s.day = static_cast<uint8_t>(tm.tm_mday);
      s.hour = static_cast<uint8_t>(tm.tm_hour);
      s.minute = static_cast<uint8_t>(tm.tm_min);
      // localtime_r may report second 60 for a leap second, while an ErrorStamp holds 0..59.
      s.second = static_cast<uint8_t>(std::min(tm.tm_sec, 59));
      return s;
    };
  }
  const TimePoint now = hooks_.now();
  next_physics_ = now + opt_.physics_period;
  last_physics_ = now;
}

// Expires the weak pointers held by the port's callback and by tasks already posted, so those do
// nothing when they run. Locking one keeps the pointer alive, not the Simulator, so destruction
// belongs on the thread that runs the tasks.
Simulator::~Simulator() { self_.reset(); }

Simulator::Duration Simulator::Seconds(double s) const {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

SimDevice* Simulator::Device(uint8_t address) {
  return address < nodes_.size() && nodes_[address] ? &nodes_[address]->dev : nullptr;
}

bool Simulator::AddDevice(const DeviceConfig& config, std::string* error) {
  if (config.address >= 127) {
    *error = "address " + std::to_string(config.address) + " is not a device address (0..126)";
    return false;
  }
  if (nodes_[config.address]) {
    *error = "device " + std::to_string(config.address) + " exists already";
    return false;
  }
  // Before Start the first alive is placed by Start; a device added later joins at once.
  Add(config, hooks_.now());
  // The first alive message is due now, earlier than whatever NextDue gave before.
  Notify();
  return true;
}

Simulator::Node* Simulator::Add(const DeviceConfig& config, TimePoint first_alive) {
  auto node = std::make_unique<Node>(config);
  const TimePoint now = hooks_.now();
  node->next_alive = first_alive;
  // Cycling needs both times. The device begins with its online phase, so the first toggle
  // silences it after cycle_on.
  if (config.cycle_on_s > 0 && config.cycle_off_s > 0) {
    node->cycle_on = Seconds(config.cycle_on_s);
    node->cycle_off = Seconds(config.cycle_off_s);
    node->next_toggle = now + node->cycle_on;
  }
  if (config.error_every_s > 0) {
    node->error_every = Seconds(config.error_every_s);
    ScheduleError(*node, now);
  }
  // The node stays where it is on the heap when ownership moves into the table, so this pointer
  // holds until the device is removed.
  Node* raw = node.get();
  nodes_[config.address] = std::move(node);
  return raw;
}

bool Simulator::Start(std::function<void(Task)> post) {
  if (started_) return true;
  if (!bus_ || !bus_->Open()) {
    hooks_.log("cannot open the CAN port");
    return false;
  }
  std::weak_ptr<Simulator*> alive = self_;
  // The port's callback touches no member: it copies the frame into a task and leaves the rest to
  // the thread behind post.
  const bool subscribed = bus_->AsyncRead([alive, post](platform::ICanBusIO::CanMessageRaw raw) {
    post([alive, raw] {
      if (auto self = alive.lock()) (*self)->OnFrame(raw);
    });
  });
  if (!subscribed) {
    hooks_.log("cannot subscribe to the CAN port");
    return false;
  }
  started_ = true;
  // Spread the alive messages over one period so that a large bus does not announce
  // itself in one burst.
  const TimePoint now = hooks_.now();
  std::vector<Node*> all;
  for (auto& n : nodes_)
    if (n) all.push_back(n.get());
  // With four devices and a period of 2000 ms the first messages fall at 0, 500, 1000 and 1500 ms.
  // An empty bus never enters the loop, so there is no division by zero.
  for (size_t i = 0; i < all.size(); ++i)
    all[i]->next_alive = now + opt_.alive_period * static_cast<int>(i) / static_cast<int>(all.size());
  Notify();
  return true;
}

void Simulator::Write(const platform::ICanBusIO::CanMessageRaw& frame) {
  if (opt_.verbose) hooks_.log("tx " + Hex(frame));
  if (bus_->AsyncWrite(frame)) {
    ++stats_.sent;
  } else {
    ++stats_.send_failed;
    // Logs the 1st, 1000th, 2000th failure and so on, so that a dead port under a flood does not
    // fill the log. A failed frame is counted but not retried.
    if (stats_.send_failed == 1 || stats_.send_failed % 1000 == 0)
      hooks_.log("write to the CAN port failed (" + std::to_string(stats_.send_failed) + " so far)");
  }
}

void Simulator::Emit(Node& n, Reply reply, bool may_be_late) {
  // The draw is from 1 to 100, so 100 percent hits every frame of the chosen kinds and 1 percent
  // one in a hundred on average.
  if (n.corrupt != Corruption::NONE && (n.corrupt_kinds & reply.kind) &&
      std::uniform_int_distribution<unsigned>(1, 100)(rng_) <= n.corrupt_percent) {
    if (n.corrupt == Corruption::SHORT) {
      // Integer halving: 8 bytes become 4, 5 become 2 and 1 becomes 0. Garbage, in contrast, keeps
      // the length and replaces the bytes.
      reply.payload.len = static_cast<uint8_t>(reply.payload.len / 2);
    } else {
      std::uniform_int_distribution<int> byte(0, 255);
      for (unsigned i = 0; i < reply.payload.len; ++i) reply.payload.bytes[i] = static_cast<uint8_t>(byte(rng_));
    }
  }
  const auto frame = wire::MakeFrame(reply.header, reply.payload);
  if (may_be_late && n.late > Duration::zero()) {
    // The finished frame is stored, already corrupted if it was to be, with the address in place
    // of a node pointer, because the device may be removed before the frame is due.
    pending_.push(Pending{hooks_.now() + n.late, seq_++, n.dev.Address(), frame});
    Notify();
    return;
  }
  Write(frame);
}

void Simulator::OnFrame(const platform::ICanBusIO::CanMessageRaw& raw) {
  // Each frame received ends up in exactly one of ignored, dropped or answered in this method. A
  // late answer that Advance discards afterwards adds to dropped as well, so the three can sum to
  // more than received.
  ++stats_.received;
  if (opt_.verbose) hooks_.log("rx " + Hex(raw));
  const wire::Header h = wire::UnpackId(raw.identifier);
  // Responses (other devices' answers, every alive message, the box's own node) and
  // requests to addresses nobody here simulates are someone else's business.
  Node* n = h.request ? nodes_[h.device].get() : nullptr;
  if (!n) {
    ++stats_.ignored;
    return;
  }
  // Checked before drop_requests, so requests that arrive during a silence do not use up the
  // number of requests still to be missed.
  if (n->silent) {
    ++stats_.dropped;
    return;
  }
  if (n->drop_requests > 0) {
    --n->drop_requests;
    ++stats_.dropped;
    if (opt_.verbose) hooks_.log("device " + std::to_string(h.device) + " misses " + Hex(raw));
    return;
  }
  Reply reply;
  if (!n->dev.Answer(h, wire::PayloadOf(raw), &reply)) {
    ++stats_.ignored;
    if (opt_.verbose) hooks_.log("device " + std::to_string(h.device) + " does not answer " + Hex(raw));
    return;
  }
  ++stats_.answered;
  Emit(*n, reply, true);
}

// Calling it again in the same state logs nothing but still takes effect: a silent device gets the
// new end time, an online one sends an alive message at once. TimePoint::max() as end means a
// silence that does not run out by itself.
void Simulator::SetSilent(Node& n, bool silent, TimePoint until, const char* why) {
  if (n.silent != silent) {
    hooks_.log("device " + std::to_string(n.dev.Address()) + (silent ? " falls silent" : " is back") + " (" +
               why + ")");
  }
  n.silent = silent;
  n.silent_until = silent ? until : TimePoint::max();
  // A device that comes back announces itself at once, as after a power cycle.
  if (!silent) n.next_alive = hooks_.now();
  Notify();
}

void Simulator::ScheduleError(Node& n, TimePoint now) {
  // Uniform over 0.5..1.5 times the mean: irregular, but never a long drought.
  std::uniform_real_distribution<double> spread(0.5, 1.5);
  // A mean of 10 s gives a gap between 5 and 15 s.
  n.next_error = now + std::chrono::duration_cast<Duration>(n.error_every * spread(rng_));
}

void Simulator::RaiseRandomError(Node& n) {
  const uint16_t text = static_cast<uint16_t>(std::uniform_int_distribution<int>(1, 499)(rng_));
  const int loops = static_cast<int>(n.dev.LoopCount());
  // A device without loops gives -1 as upper bound, which the distribution does not allow; max
  // turns it into 0.
  const uint8_t where = static_cast<uint8_t>(std::uniform_int_distribution<int>(0, std::max(loops - 1, 0))(rng_));
  n.dev.RaiseError(text, where, WallTime());
  hooks_.log("device " + std::to_string(n.dev.Address()) + " raises error text " + std::to_string(text));
}

wire::ErrorStamp Simulator::WallTime() const { return hooks_.wall_time(); }

void Simulator::Flood(Node& n, TimePoint now) {
  // Frames are paid from a credit that grows with the time passed: at 100 per second a 2 ms tick
  // adds 0.2. The cap is a tenth of the rate, here 10 frames, but at least 1; without that floor a
  // rate of 5 would be capped at 0.5 and never send.
  const double elapsed = std::chrono::duration<double>(now - n.flood_last).count();
  n.flood_last = now;
  // A stalled process catches up with at most a tenth of a second's worth.
  n.flood_credit = std::min(n.flood_credit + n.flood_rate * elapsed, std::max(1.0, n.flood_rate / 10.0));
  for (; n.flood_credit >= 1.0; n.flood_credit -= 1.0) {
    Reply r;
    // A device without loops has no quick info to send and falls back to alive messages, which
    // also keeps the modulo below from dividing by zero.
    if (n.flood_kind == FloodKind::ALIVE || (n.flood_kind == FloodKind::QUICKINFO && n.dev.LoopCount() == 0)) {
      r = n.dev.Alive();
    } else if (n.flood_kind == FloodKind::QUICKINFO) {
      n.flood_loop = static_cast<uint8_t>((n.flood_loop + 1) % n.dev.LoopCount());
      r = n.dev.QuickInfoOf(n.flood_loop);
    } else {
      r.header.id_type = wire::kClearText;
      r.header.object = 0x123;
      r.header.device = n.dev.Address();
      // The count of sent frames, cut to 16 bits, makes successive payloads differ.
      r.payload.PushU16(static_cast<uint16_t>(stats_.sent));
    }
    // Flood frames can be corrupted like answers but are not delayed.
    Emit(n, r, false);
  }
}

void Simulator::Advance() {
  const TimePoint now = hooks_.now();
  if (now >= next_physics_) {
    // The step covers the time really passed and not the nominal period, so the thermal model
    // keeps pace with the clock even when Advance is called late.
    const double dt = std::chrono::duration<double>(now - last_physics_).count();
    last_physics_ = now;
    next_physics_ = now + opt_.physics_period;
    for (auto& n : nodes_)
      if (n) n->dev.Step(dt, rng_);
  }
  for (auto& p : nodes_) {
    if (!p) continue;
    Node& n = *p;
    if (n.silent && n.silent_until <= now) SetSilent(n, false, now, "silence over");
    if (n.next_toggle <= now) {
      // This silence has no end time of its own; the next toggle ends it. SetSilent has already
      // changed n.silent when the following line picks the length of the phase that begins now.
      SetSilent(n, !n.silent, TimePoint::max(), "comes and goes");
      n.next_toggle = now + (n.silent ? n.cycle_off : n.cycle_on);
    }
    if (n.next_error <= now) {
      RaiseRandomError(n);
      ScheduleError(n, now);
    }
    if (started_ && n.next_alive <= now) {
      // A silent device skips the message but its schedule moves on, otherwise NextDue would keep
      // returning a time in the past.
      if (!n.silent) Emit(n, n.dev.Alive(), false);
      // Counts from the due time, so small delays do not add up: due at 5000 ms and served at
      // 5030, the next is 6000. Served at 6200, 6000 is past already, so it becomes 7200 (with a
      // period of 1000 ms) and the missed one is not made up.
      n.next_alive += opt_.alive_period;
      if (n.next_alive <= now) n.next_alive = now + opt_.alive_period;
    }
    if (started_ && n.flood_rate > 0 && !n.silent && now >= n.flood_last + kFloodTick) Flood(n, now);
  }
  // Runs after the loop over the nodes, so a device that fell silent in this pass loses its
  // delayed answers too, as does one removed meanwhile.
  while (!pending_.empty() && pending_.top().due <= now) {
    // A copy, because pop destroys the element that top refers to.
    const Pending p = pending_.top();
    pending_.pop();
    const Node* n = nodes_[p.address].get();
    if (n && !n->silent) {
      Write(p.frame);
    } else {
      ++stats_.dropped;
    }
  }
}

// Mirrors the conditions in Advance. A time listed here that Advance would not serve and move on
// stays in the past and keeps the owner spinning; one left out is served late. Alive messages and
// floods therefore count just after Start, and floods not during a silence.
Simulator::TimePoint Simulator::NextDue() const {
  TimePoint due = next_physics_;
  if (!pending_.empty()) due = std::min(due, pending_.top().due);
  for (auto& p : nodes_) {
    if (!p) continue;
    const Node& n = *p;
    due = std::min({due, n.next_toggle, n.next_error, n.silent_until});
    if (started_) due = std::min(due, n.next_alive);
    if (started_ && n.flood_rate > 0 && !n.silent) due = std::min(due, n.flood_last + kFloodTick);
  }
  return due;
}

void Simulator::Notify() { hooks_.wake(); }

// Written by hand apart from the parsing, so a change to a command in Execute needs a change here
// too.
const char* Simulator::ProtocolHelp() {
  return "One command per line; the reply is zero or more data lines, then a line starting\n"
         "with \"ok\" or \"error:\". ADDR is a device address or \"all\".\n"
         "  help                              this text\n"
         "  status [ADDR]                     one line per device and per control loop\n"
         "  stats                             frame counters\n"
         "  silent ADDR [SECONDS]             stop sending and answering (for SECONDS, else until online)\n"
         "  online ADDR                       end the silence; the device announces itself at once\n"
         "  cycle ADDR ON OFF | cycle ADDR off   come and go: ON seconds online, OFF seconds silent\n"
         "  error ADDR [TEXTID [ERRADDR [MM-DDTHH:MM:SS]]]\n"
         "                                    raise a new error (sets the error flag of the alive message),\n"
         "                                    stamped now or at the given time of the device's clock\n"
         "  errors ADDR SECONDS|off           raise errors at random, on average every SECONDS\n"
         "  corrupt ADDR short|garbage|off [KINDS] [PERCENT]\n"
         "                                    short: payloads cut to half their length; garbage: random\n"
         "                                    bytes. KINDS: comma list of alive,quickinfo,errors,objects\n"
         "                                    (default all); PERCENT of those frames (default 100)\n"
         "  late ADDR MS|off                  delay every answer by MS milliseconds (alive messages stay)\n"
         "  drop ADDR N|off                   miss the next N requests, as if never received (alive\n"
         "                                    messages go on); off: miss none of those still to come\n"
         "  flood ADDR RATE [quickinfo|alive|unknown] | flood ADDR off\n"
         "                                    send RATE unsolicited frames per second per device\n"
         "  setpoint ADDR LOOP DEGREES        change a set point (0..100)\n"
         "  sensor ADDR LOOP on|off           sensor fault on a loop: RTemp error flag, heating off\n"
         "  add SPEC                          add a device, SPEC as for --device\n"
         "  remove ADDR                       remove a device\n"
         "  quit                              end the simulator\n";
}

std::string Simulator::Status(const Node& n) const {
  const SimDevice& d = n.dev;
  const DeviceConfig& c = d.Config();
  std::ostringstream o;
  // The int casts matter: a stream prints a uint8_t as a character, not as a number.
  o << "device " << int(d.Address()) << (n.silent ? " silent" : " online") << " loops=" << d.LoopCount()
    << " vendor=" << int(c.identity.vendor) << " type=" << int(c.identity.type) << " version="
    << int(c.identity.major) << "." << int(c.identity.minor) << " errflag=" << (d.ErrorFlag() ? 1 : 0)
    << " errors=" << d.Errors().size() << " latest=" << d.LatestErrorIndex() << " board="
    << d.BoardTemperature() << " late=" << std::chrono::duration_cast<std::chrono::milliseconds>(n.late).count()
    << "ms drop=" << n.drop_requests << " corrupt="
    << (n.corrupt == Corruption::NONE ? "none" : n.corrupt == Corruption::SHORT ? "short" : "garbage")
    << " flood=" << n.flood_rate << "/s cycle="
    << (n.cycle_on.count() ? std::to_string(std::chrono::duration_cast<std::chrono::seconds>(n.cycle_on).count()) +
                                 "/" +
                                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(n.cycle_off).count())
                           : std::string("-"))
    << "\n";
  for (size_t i = 0; i < d.LoopCount(); ++i) {
    const SimDevice::Loop& l = d.LoopAt(i);
    o << "loop " << int(d.Address()) << "." << i << " temp=" << Fixed(l.temp) << " plate=" << Fixed(l.plate)
      << " set=" << Fixed(l.setpoint) << " hg=" << int(l.hg) << " dv=" << int(l.dv) << " sv=" << (l.sv ? 1 : 0)
      << " mode=" << int(l.mode) << " sensor=" << (l.sensor_fault ? "fault" : "ok") << "\n";
  }
  return o.str();
}

// Each branch checks its arguments and finds its targets before it changes a node, so a command
// answered with "error:" leaves the devices as they were. A blank line or one starting with # gets
// an empty reply, without the "ok" line.
std::string Simulator::Execute(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> t;
  for (std::string w; in >> w;) t.push_back(w);
  if (t.empty() || t[0][0] == '#') return "";
  const std::string& cmd = t[0];
  // Read once, so that with "all" every device counts its times from the same moment.
  const TimePoint now = hooks_.now();

  // The bounds count the arguments without the command word: need(1, 2) accepts two or three
  // words.
  auto need = [&](size_t lo, size_t hi) {
    if (t.size() < lo + 1 || t.size() > hi + 1) throw CommandError{"usage: see help (" + cmd + ")"};
  };
  auto targets = [&](const std::string& a) {
    std::vector<Node*> out;
    // With no devices "all" gives an empty list and the command succeeds without effect, whereas a
    // single address without a device is an error.
    if (a == "all") {
      for (auto& n : nodes_)
        if (n) out.push_back(n.get());
      return out;
    }
    unsigned long addr = 0;
    if (!ToUnsigned(a, 127, &addr)) throw CommandError{"bad address '" + a + "'"};
    if (!nodes_[addr]) throw CommandError{"no device " + a};
    out.push_back(nodes_[addr].get());
    return out;
  };
  auto number = [&](const std::string& text, double lo, double hi) {
    double v = 0;
    if (!ToNumber(text, lo, hi, &v)) throw CommandError{"bad number '" + text + "'"};
    return v;
  };
  auto loop_of = [&](Node* n, const std::string& text) {
    const double l = number(text, 0, 3);
    // number has limited the value to 0..3; this refuses fractions such as 1.5 and loops that this
    // device lacks.
    if (l != std::floor(l) || l >= static_cast<double>(n->dev.LoopCount()))
      throw CommandError{"device " + std::to_string(n->dev.Address()) + " has no loop " + text};
    return static_cast<size_t>(l);
  };

  std::string data;
  try {
    if (cmd == "help") {
      need(0, 0);
      data = ProtocolHelp();
    } else if (cmd == "status") {
      need(0, 1);
      for (Node* n : targets(t.size() > 1 ? t[1] : "all")) data += Status(*n);
    } else if (cmd == "stats") {
      need(0, 0);
      std::ostringstream o;
      o << "received=" << stats_.received << " answered=" << stats_.answered << " ignored=" << stats_.ignored
        << " dropped=" << stats_.dropped << " sent=" << stats_.sent << " send_failed=" << stats_.send_failed
        << " pending=" << pending_.size() << "\n";
      data = o.str();
    } else if (cmd == "silent") {
      need(1, 2);
      const TimePoint until = t.size() > 2 ? now + Seconds(number(t[2], 0.001, 1e6)) : TimePoint::max();
      for (Node* n : targets(t[1])) SetSilent(*n, true, until, "command");
    } else if (cmd == "online") {
      need(1, 1);
      for (Node* n : targets(t[1])) SetSilent(*n, false, now, "command");
    } else if (cmd == "cycle") {
      need(2, 3);
      const bool off = t[2] == "off" && t.size() == 3;
      if (!off && t.size() != 4) throw CommandError{"usage: cycle ADDR ON OFF | cycle ADDR off"};
      const double on_s = off ? 0 : number(t[2], 0.001, 1e6);
      const double off_s = off ? 0 : number(t[3], 0.001, 1e6);
      for (Node* n : targets(t[1])) {
        n->cycle_on = Seconds(on_s);
        n->cycle_off = Seconds(off_s);
        // A device that is silent now first stays so for OFF seconds, an online one stays for ON
        // seconds. "off" stops the toggling but not a silence in progress, which then lasts until
        // "online" or its own end time.
        n->next_toggle = off ? TimePoint::max() : now + (n->silent ? n->cycle_off : n->cycle_on);
      }
      Notify();
    } else if (cmd == "error") {
      need(1, 4);
      const uint16_t text = t.size() > 2 ? static_cast<uint16_t>(number(t[2], 0, 65535)) : 1;
      const uint8_t where = t.size() > 3 ? static_cast<uint8_t>(number(t[3], 0, 255)) : 0;
      wire::ErrorStamp when;
      if (t.size() > 4 && !ToErrorStamp(t[4], &when)) throw CommandError{"bad time '" + t[4] + "' (MM-DDTHH:MM:SS)"};
      for (Node* n : targets(t[1])) n->dev.RaiseError(text, where, t.size() > 4 ? when : WallTime());
    } else if (cmd == "errors") {
      need(2, 2);
      const double every = t[2] == "off" ? 0 : number(t[2], 0.001, 1e6);
      for (Node* n : targets(t[1])) {
        n->error_every = Seconds(every);
        // Clears the old schedule, which is all that "off" needs; otherwise a new time is drawn
        // from now.
        n->next_error = TimePoint::max();
        if (every > 0) ScheduleError(*n, now);
      }
      Notify();
    } else if (cmd == "corrupt") {
      need(2, 4);
      Corruption mode;
      if (t[2] == "short") {
        mode = Corruption::SHORT;
      } else if (t[2] == "garbage") {
        mode = Corruption::GARBAGE;
      } else if (t[2] == "off") {
        mode = Corruption::NONE;
      } else {
        throw CommandError{"corrupt mode must be short, garbage or off"};
      }
      uint8_t kinds = KIND_ALL;
      unsigned percent = 100;
      for (size_t i = 3; i < t.size(); ++i) {
        // An argument that starts with a digit is the percentage, any other a list of kinds, so
        // the two may come in either order.
        if (std::isdigit(static_cast<unsigned char>(t[i][0]))) {
          percent = static_cast<unsigned>(number(t[i], 1, 100));
          continue;
        }
        // Drops the default of all kinds before adding the named ones: "alive,errors" gives 1 | 4
        // = 5.
        kinds = 0;
        std::istringstream ks(t[i]);
        for (std::string k; std::getline(ks, k, ',');) {
          if (k == "alive") kinds |= KIND_ALIVE;
          else if (k == "quickinfo") kinds |= KIND_QUICKINFO;
          else if (k == "errors") kinds |= KIND_ERRORS;
          else if (k == "objects") kinds |= KIND_OBJECTS;
          else if (k == "all") kinds |= KIND_ALL;
          else throw CommandError{"unknown frame kind '" + k + "'"};
        }
      }
      for (Node* n : targets(t[1])) {
        n->corrupt = mode;
        n->corrupt_kinds = kinds;
        n->corrupt_percent = percent;
      }
    } else if (cmd == "late") {
      need(2, 2);
      const double ms = t[2] == "off" ? 0 : number(t[2], 0, 3600e3);
      // Applies to answers from now on; those already waiting keep their due time. No Notify is
      // needed, as Emit calls it when it queues a frame.
      for (Node* n : targets(t[1])) n->late = Seconds(ms / 1000.0);
    } else if (cmd == "drop") {
      need(2, 2);
      const double count = t[2] == "off" ? 0 : number(t[2], 0, 1e6);
      if (count != std::floor(count)) throw CommandError{"bad number '" + t[2] + "'"};
      for (Node* n : targets(t[1])) n->drop_requests = static_cast<unsigned>(count);
    } else if (cmd == "flood") {
      need(2, 3);
      const double rate = t[2] == "off" ? 0 : number(t[2], 0, 100000);
      FloodKind kind = FloodKind::QUICKINFO;
      if (t.size() > 3) {
        if (t[3] == "alive") kind = FloodKind::ALIVE;
        else if (t[3] == "unknown") kind = FloodKind::UNKNOWN;
        else if (t[3] != "quickinfo") throw CommandError{"flood kind must be quickinfo, alive or unknown"};
      }
      for (Node* n : targets(t[1])) {
        n->flood_rate = rate;
        n->flood_kind = kind;
        // The new flood starts without credit from the old one, and its first burst comes a tick
        // from now at the earliest.
        n->flood_last = now;
        n->flood_credit = 0;
      }
      Notify();
    } else if (cmd == "setpoint" || cmd == "sensor") {
      need(3, 3);
      const bool sensor = cmd == "sensor";
      if (sensor && t[3] != "on" && t[3] != "off") throw CommandError{"sensor fault must be on or off"};
      const double deg = sensor ? 0 : number(t[3], 0, 100);
      // Check every target before touching any, so that a refused command changes nothing.
      std::vector<std::pair<Node*, size_t>> loops;
      for (Node* n : targets(t[1])) loops.emplace_back(n, loop_of(n, t[2]));
      for (auto& [n, l] : loops) {
        if (sensor) {
          n->dev.LoopAt(l).sensor_fault = t[3] == "on";
        } else {
          n->dev.SetSetpoint(l, deg);
        }
      }
    } else if (cmd == "add") {
      need(1, 1);
      DeviceConfig c;
      std::string err;
      // err holds the reason of whichever step failed, since AddDevice is not tried after a bad
      // SPEC.
      if (!ParseDeviceSpec(t[1], &c, &err) || !AddDevice(c, &err)) throw CommandError{err};
    } else if (cmd == "remove") {
      need(1, 1);
      // Destroys the node, so its pointer must not be used after this. Answers still waiting in
      // pending_ are left there, and Advance looks the address up again when they fall due.
      for (Node* n : targets(t[1])) nodes_[n->dev.Address()].reset();
    } else if (cmd == "quit") {
      need(0, 0);
      // Just sets the flag; the client still gets its "ok".
      quit_ = true;
    } else {
      throw CommandError{"unknown command '" + cmd + "' (try help)"};
    }
  } catch (const CommandError& e) {
    return "error: " + e.text + "\n";
  }
  // Commands that ask without changing anything stay out of the log, so that polling clients do
  // not fill it; refused commands returned above.
  if (cmd != "status" && cmd != "stats" && cmd != "help") hooks_.log("command: " + line);
  return data + "ok\n";
}

}  // namespace devsim
