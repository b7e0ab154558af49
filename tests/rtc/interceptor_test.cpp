// The interceptor chain: the order in which interceptors see packets both ways.
#include "rtc/media/interceptor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtc/media/media_engine.h"
#include "rtc/rtp/rtcp.h"
#include "tests/rtc/media_test_util.h"

using namespace kelto;
using namespace kelto::rtc;
using namespace kelto::rtc_test;
using namespace std::chrono_literals;

// Records the order in which interceptors see an outgoing packet and incoming RTCP.
class OrderInterceptor final : public Interceptor {
 public:
  OrderInterceptor(std::string name, std::vector<std::string>& log)
      : name_(std::move(name)), log_(log) {}
  // The returned writer logs before it forwards, so the log lists writers from the caller's side
  // towards the network. `next` must not be null here, unlike in the reader below.
  std::shared_ptr<RtpWriter> bindLocalStream(const StreamInfo*,
                                             std::shared_ptr<RtpWriter> next) override {
    struct W final : RtpWriter {
      std::string name;
      std::vector<std::string>* log;
      std::shared_ptr<RtpWriter> next;
      Result<std::size_t> write(const RtpHeader& h, const RtpPayload& p,
                                RtpAttributes& a) override {
        log->push_back("write " + name);
        return next->write(h, p, a);
      }
    };
    auto w = std::make_shared<W>();
    w->name = name_;
    // A raw pointer to the caller's log: the log has to outlive every writer and reader bound from
    // this interceptor. The test declares it first, so it is destroyed last.
    w->log = &log_;
    w->next = std::move(next);
    return w;
  }
  std::shared_ptr<RtcpReader> bindRTCPReader(std::shared_ptr<RtcpReader> next) override {
    struct R final : RtcpReader {
      std::string name;
      std::vector<std::string>* log;
      std::shared_ptr<RtcpReader> next;
      void read(std::span<const std::byte> raw, std::span<const RtcpMessage> m) override {
        log->push_back("read " + name);
        // The innermost reader may have nothing behind it: the test binds the chain with a null
        // reader.
        if (next) next->read(raw, m);
      }
    };
    auto r = std::make_shared<R>();
    r->name = name_;
    r->log = &log_;
    r->next = std::move(next);
    return r;
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

TEST(InterceptorChain, FirstRegisteredIsNearestTheNetwork) {
  std::vector<std::string> log;
  InterceptorRegistry registry;
  for (const char* name : {"pacer", "nack", "reports"}) {
    // The factory is kept past this loop iteration, so it copies `name`; only the log, which lives
    // as long as the test, is captured by reference.
    registry.add(std::make_shared<FunctionInterceptorFactory>(
        [&log, name]() -> Result<std::unique_ptr<Interceptor>> {
          return std::unique_ptr<Interceptor>(std::make_unique<OrderInterceptor>(name, log));
        }));
  }
  auto chain = registry.build("pc");
  ASSERT_TRUE(chain.ok());
  auto sink = std::make_shared<CaptureWriter>();
  StreamInfo info;
  auto w = (*chain)->bindLocalStream(&info, sink);
  RtpAttributes a;
  ASSERT_TRUE(w->write(RtpHeader{}, {}, a).ok());
  auto r = (*chain)->bindRTCPReader(nullptr);
  r->read({}, {});
  // Registration order is pacer, nack, reports. An outgoing packet meets them in reverse and
  // reaches the sink after the pacer, while incoming RTCP meets the pacer first. Swapping two
  // registrations would change both directions.
  EXPECT_EQ(log, (std::vector<std::string>{"write reports", "write nack", "write pacer",
                                           "read pacer", "read nack", "read reports"}));
}
