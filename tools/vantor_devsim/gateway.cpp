/*
 * Runs one simulated gateway whose worker thread posts the current values, sleeps until the period
 * ends or a wake-up comes, and posts again. Commands change the state through Apply and Relay, or
 * arrive inside an answer to a post; the outcome of the latter stays queued until a post carrying
 * it is answered with status 200. The mutex covers the shared state but is released during network
 * traffic, so other threads are not held up by a slow driver. The socket belongs to the worker,
 * and a stop reaches it only through the descriptor in fd_.
 */
#include "vantor_devsim/gateway.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cmath>
#include <cstdlib>

namespace vantor::tools::devsim {

namespace {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whole seconds are shown as such: 2000 gives "2 s", while 1500 gives "1500 ms".
std::string PeriodText(std::chrono::milliseconds p) {
  if (p.count() % 1000 == 0) return std::to_string(p.count() / 1000) + " s";
  return std::to_string(p.count()) + " ms";
}

// Strings come out without JSON quotes and null as nothing, so a serial number reads the same
// whether it was sent as 12 or "12".
std::string Text(const common::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

}  // namespace

Gateway::Gateway(std::string name, const SimTable& table, std::vector<SimDevice> devices,
                 std::string driver_host, int driver_port, std::chrono::milliseconds period,
                 unsigned seed, Printer& printer)
    : name_(std::move(name)),
      table_{table.id, table.route, table.profile, {}},
      target_([&] {
        // Uses name_, which is declared before target_ and therefore already initialized. The 9 is
        // the length of "{gateway}"; only the first occurrence is replaced.
        std::string t = table.route;
        if (size_t p = t.find("{gateway}"); p != std::string::npos) t.replace(p, 9, name_);
        return t;
      }()),
      driver_host_(std::move(driver_host)),
      driver_port_(driver_port),
      printer_(printer),
      devices_(std::move(devices)),
      rng_(seed),
      period_(period) {}

Gateway::~Gateway() { Stop(); }

void Gateway::Start() {
  thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

void Gateway::Stop() {
  // Not joinable means never started or already stopped, which lets the destructor call this again
  // after an explicit Stop.
  if (!thread_.joinable()) return;
  // The request ends the wait in Loop and also runs the callback in Send, which breaks off a
  // running exchange; without that the join could last as long as the exchange.
  thread_.request_stop();
  thread_.join();
}

bool Gateway::HasDevice(const std::string& custom_id) const {
  std::lock_guard lock(mu_);
  for (const auto& d : devices_) {
    if (d.custom_id == custom_id) return true;
  }
  return false;
}

Outcome Gateway::Apply(const common::Json& command) {
  std::string name = command.is_object() ? Text(command.value("name", common::Json())) : "";
  if (name != "setInterval") {
    return {"failure", "网关 " + name_ + " 不支持指令 " + (name.empty() ? "(无名称)" : name)};
  }
  common::Json iv = command.value("interval", common::Json());
  double seconds = 0;
  if (iv.is_number()) seconds = iv.get<double>();
  if (iv.is_string()) seconds = std::atof(iv.get<std::string>().c_str());
  // A missing interval, or text that is not a number, leaves 0 and is refused here. The negated
  // comparison refuses NaN as well.
  if (!(seconds >= 0.001) || seconds > 86400) {
    return {"failure",
            "网关 " + name_ + " 拒绝上报周期 " + Text(iv) + ": 须在 0.001 到 86400 秒之间"};
  }
  std::lock_guard lock(mu_);
  std::chrono::milliseconds old = period_;
  // Rounds to whole milliseconds, so 0.25 gives 250. A wait already running keeps its old
  // deadline, because Loop reads the period only after a post; call Wake to have it take effect
  // sooner.
  period_ = std::chrono::milliseconds(std::llround(seconds * 1000));
  return {"success",
          "网关 " + name_ + " 上报周期已由 " + PeriodText(old) + " 改为 " + PeriodText(period_)};
}

void Gateway::Wake() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that the waiting thread cannot miss it between its test and its sleep.
    // If a post is running, the flag stays set and the next post follows without a wait.
    wake_ = true;
  }
  cv_.notify_all();
}

void Gateway::WakeAfter(std::chrono::milliseconds delay) {
  {
    std::lock_guard lock(mu_);
    auto at = std::chrono::steady_clock::now() + delay;
    // The earliest request wins: with one due in 300 ms, a new delay of 500 ms changes nothing.
    if (!wake_at_ || at < *wake_at_) wake_at_ = at;
    // Gets the waiting thread out of its sleep to work out the deadline again, without posting
    // yet.
    rescheduled_ = true;
  }
  cv_.notify_all();
}

std::optional<std::string> Gateway::Relay(const std::string& custom_id, const std::string& action) {
  std::lock_guard lock(mu_);
  for (auto& d : devices_) {
    // The device is looked up before the action is checked, so an unknown id gives nullopt even
    // when the action is invalid too.
    if (d.custom_id != custom_id) continue;
    if (action != "open" && action != "close") return "ERR " + custom_id + " 未知动作 " + action;
    d.relay_open = action == "open";
    return "OK " + custom_id + " 继电器已" + (d.relay_open ? "断开 (拉闸)" : "闭合 (合闸)");
  }
  return std::nullopt;
}

void Gateway::Loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    PostOnce(stop);
    std::unique_lock lock(mu_);
    // Counted from the end of the post: with a period of 1000 ms and an exchange of 200 ms, posts
    // start about 1200 ms apart.
    auto next = std::chrono::steady_clock::now() + period_;
    while (!stop.stop_requested() && !wake_) {
      auto deadline = wake_at_ && *wake_at_ < next ? *wake_at_ : next;
      if (std::chrono::steady_clock::now() >= deadline) break;
      cv_.wait_until(lock, stop, deadline, [&] { return wake_ || rescheduled_; });
      // Cleared with the lock held; the next pass then reads the current wake_at_, so no change is
      // lost.
      rescheduled_ = false;
    }
    // The coming post serves both kinds of wake-up, so both are cleared, including a delayed one
    // that the period overtook.
    wake_ = false;
    wake_at_.reset();
  }
  CloseConnection();
}

std::string Gateway::Body() {
  // One time for the whole post, so all rows of a body agree.
  int64_t now = NowMillis();
  const Profile& p = table_.profile;
  common::Json rows = common::Json::array();
  for (auto& d : devices_) {
    common::Json row = {{p.id_field, d.custom_id}};
    if (p.rows) row[p.time_field] = now;
    for (auto& [field, walk] : d.points) {
      // The walk advances even when the relay is open, so after closing, the current resumes from
      // where the walk has got to.
      double v = walk.Next(rng_);
      // An open relay carries no current.
      if (d.relay_open && walk.tag() == "ia") v = 0;
      row[field] = walk.Raw(v);
    }
    rows.push_back(std::move(row));
  }
  if (p.rows) return rows.dump();
  common::Json body = {{"gateway", name_}, {p.time_field, now}, {"items", std::move(rows)}};
  if (!outcomes_.empty()) body["acks"] = outcomes_;
  return body.dump();
}

void Gateway::PostOnce(std::stop_token stop) {
  Exchange e{"post", name_, table_.id, "POST", target_, "", 0, "", "", ""};
  size_t reported = 0;
  {
    std::lock_guard lock(mu_);
    e.request = Body();
    // Remembers how many outcomes this body carries, so that exactly those are removed once the
    // driver has accepted them. The rows form has no place for them.
    reported = table_.profile.rows ? 0 : outcomes_.size();
  }
  if (!Send(target_, e.request, e.status, e.response, e.error, stop)) {
    // An exchange broken off by Stop is expected and is not printed as a failure.
    if (!stop.stop_requested()) printer_.Print(e);
    return;
  }
  std::vector<std::string> notes;
  if (reported > 0 && e.status == 200) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < reported; ++i) {
      notes.push_back("reported " + Text(outcomes_[i].value("serialNo", common::Json())) + " " +
                      Text(outcomes_[i].value("state", common::Json())));
    }
    outcomes_.erase(outcomes_.begin(), outcomes_.begin() + static_cast<long>(reported));
  }
  // A command handed over in the answer: apply it, report it at once.
  if (!table_.profile.rows && e.status == 200) {
    // With exceptions turned off, an answer that is not JSON yields a discarded value, which fails
    // the object test below.
    common::Json answer = common::Json::parse(e.response, nullptr, false);
    if (answer.is_object() && answer.contains("command") && answer["command"].is_object()) {
      const common::Json& cmd = answer["command"];
      Outcome o = Apply(cmd);
      std::string serial = Text(cmd.value("serialNo", common::Json()));
      notes.push_back("collected " + Text(cmd.value("name", common::Json())) +
                      " serialNo=" + serial + ": " + o.state + ", " + o.result);
      {
        // Apply and Wake take mu_ themselves and it is not recursive, so the lock covers only this
        // insertion. The outcome must be queued before Wake so that the next post includes it.
        std::lock_guard lock(mu_);
        outcomes_.push_back({{"serialNo", serial}, {"state", o.state}, {"result", o.result}});
      }
      Wake();
    }
  }
  for (size_t i = 0; i < notes.size(); ++i) e.note += (i ? "; " : "") + notes[i];
  printer_.Print(e);
}

bool Gateway::Send(const std::string& target, const std::string& body, int& status,
                   std::string& answer, std::string& error, std::stop_token stop) {
  // Runs on the thread that requests the stop, or right here if the stop came earlier, so the
  // caller must not hold mu_. Shutting the descriptor down makes a blocked read or write return.
  std::stop_callback on_stop(stop, [this] {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  });
  // The second attempt is only reached when a kept connection failed; a failure on a new
  // connection is final.
  for (int attempt = 0; attempt < 2; ++attempt) {
    boost::system::error_code ec;
    bool fresh = false;
    if (!sock_) {
      tcp::resolver resolver(ioc_);
      auto eps = resolver.resolve(driver_host_, std::to_string(driver_port_), ec);
      if (ec) {
        error = "resolve " + driver_host_ + ": " + ec.message();
        return false;
      }
      tcp::socket s(ioc_);
      boost::asio::connect(s, eps, ec);
      if (ec) {
        error =
            "connect " + driver_host_ + ":" + std::to_string(driver_port_) + ": " + ec.message();
        return false;
      }
      // A driver that does not answer ends the exchange instead of holding
      // the gateway.
      timeval tv{10, 0};
      ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
      {
        std::lock_guard lock(mu_);
        fd_ = s.native_handle();
        // A stop that came before fd_ was set found no descriptor to shut down, so it is checked
        // again under the same lock.
        if (stop.stop_requested()) ::shutdown(fd_, SHUT_RDWR);
      }
      sock_.emplace(std::move(s));
      // Bytes left over from the previous connection would otherwise be read as the start of the
      // new answer.
      buf_.clear();
      fresh = true;
    }
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, driver_host_ + ":" + std::to_string(driver_port_));
    req.set(http::field::content_type, "application/json");
    req.set(http::field::user_agent, "vantor-devsim");
    req.keep_alive(true);
    req.body() = body;
    // Sets the Content-Length from the body, so it has to come after the body is assigned.
    req.prepare_payload();
    http::write(*sock_, req, ec);
    http::response<http::string_body> res;
    if (!ec) http::read(*sock_, buf_, res, ec);
    if (ec) {
      // Empties sock_, which is what makes a second attempt connect again.
      CloseConnection();
      // A kept connection the driver closed meanwhile: once more on a new one.
      if (!fresh && !stop.stop_requested()) continue;
      error = ec.message();
      return false;
    }
    status = static_cast<int>(res.result_int());
    answer = res.body();
    if (!res.keep_alive()) CloseConnection();
    return true;
  }
  return false;
}

void Gateway::CloseConnection() {
  if (!sock_) return;
  {
    // The descriptor is withdrawn before the socket closes; otherwise a stop could shut down a
    // number the system has already given to another connection.
    std::lock_guard lock(mu_);
    fd_ = -1;
  }
  boost::system::error_code ec;
  sock_->shutdown(tcp::socket::shutdown_both, ec);
  sock_->close(ec);
  sock_.reset();
}

}  // namespace vantor::tools::devsim
