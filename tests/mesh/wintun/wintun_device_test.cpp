// The TUN device on Windows over a stand-in wintun.dll (tests/support/fake_wintun.cpp, put next to
// this program): reads wait on the read event through the device's own thread and wake on the
// owner executor, writes reach the session, Close ends a pending read.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mesh/wg/tun_device.hpp"
#include "platform/win32/wintext.hpp"
#include "support/run.hpp"
#include "support/wait.hpp"

namespace wm {
namespace {

using InjectFn = void (*)(const BYTE*, DWORD);
using TakeSentFn = DWORD (*)(BYTE*, DWORD);

template <class Fn>
Fn hook(const char* name) {
  const FARPROC proc = GetProcAddress(GetModuleHandleW(L"wintun.dll"), name);
  return proc == nullptr ? nullptr : reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
}

std::string text(const packet::PacketBuffer& p) {
  const auto data = p.Data();
  return std::string(data.begin(), data.end());
}

using ReadResult = std::shared_ptr<std::optional<Result<size_t>>>;

// Starts a read of `packets` that reports into `result` and notifies `done`.
void startRead(Executor ex, wg::TunDevice& dev, std::vector<packet::PacketBuffer>& packets,
               ReadResult result, std::shared_ptr<Event> done) {
  test::Detach(ex,
               [](wg::TunDevice& dev, std::vector<packet::PacketBuffer>& packets, ReadResult result,
                  std::shared_ptr<Event> done) -> Task<void> {
                 *result = co_await dev.Read(packets);
                 done->Notify();
               }(dev, packets, result, done));
}

TEST(WintunDevice, CarriesPacketsBothWaysAndCloses) {
  test::RunCoroutine([](Executor ex) -> Task<void> {
    auto created = wg::TunDevice::Create(ex, "wendmark", 1420);
    CO_ASSERT_TRUE(created.has_value());
    auto& dev = **created;
    EXPECT_EQ(dev.Name().value(), "wendmark");
    EXPECT_EQ(dev.MTU().value(), 1420);
    auto first = co_await dev.NextEvent();
    CO_ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, wg::DeviceEvent::Up);
    const auto inject = hook<InjectFn>("FakeWintunInject");
    const auto takeSent = hook<TakeSentFn>("FakeWintunTakeSent");
    CO_ASSERT_TRUE(inject != nullptr && takeSent != nullptr);
    auto send = [&](std::string_view bytes) {
      inject(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
    };

    packet::PacketPool pool;
    std::vector<packet::PacketBuffer> packets(4);
    auto done = std::make_shared<Event>(ex);
    // Twice: the second read waits again after the first emptied the ring.
    const std::vector<std::vector<std::string>> batches = {{"um", "dois"}, {"três"}};
    for (const auto& batch : batches) {
      for (auto& p : packets) p = pool.Acquire();
      auto result = std::make_shared<std::optional<Result<size_t>>>();
      startRead(ex, dev, packets, result, done);
      co_await test::Settle();
      EXPECT_FALSE(result->has_value()) << "a read of an empty ring returned";
      for (const auto& bytes : batch) send(bytes);
      CO_ASSERT_TRUE(co_await test::WaitUntil(
          *done, [&] { return result->has_value(); }, std::chrono::seconds(5)));
      CO_ASSERT_TRUE(result->value().has_value());
      CO_ASSERT_TRUE(**result == batch.size());
      for (size_t i = 0; i < batch.size(); ++i) {
        EXPECT_EQ(text(packets[i]), batch[i]);
        EXPECT_EQ(packets[i].Headroom(), packet::kHeadroom);
      }
    }

    std::vector<packet::PacketBuffer> out(2);
    const std::string outBytes[] = {"a", "bc"};
    for (size_t i = 0; i < out.size(); ++i) {
      out[i] = pool.Acquire();
      CO_ASSERT_TRUE(out[i].Resize(outBytes[i].size()));
      std::copy(outBytes[i].begin(), outBytes[i].end(), out[i].Data().begin());
    }
    CO_ASSERT_TRUE((co_await dev.Write(out)).has_value());
    BYTE buffer[16];
    for (const auto& want : outBytes) {
      const DWORD n = takeSent(buffer, sizeof buffer);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), n), want);
    }
    EXPECT_EQ(takeSent(buffer, sizeof buffer), 0u);

    CO_ASSERT_TRUE(dev.SetMtu(1280).has_value());
    auto mtuEvent = co_await dev.NextEvent();
    CO_ASSERT_TRUE(mtuEvent.has_value());
    EXPECT_EQ(*mtuEvent, wg::DeviceEvent::MtuUpdate);
    EXPECT_EQ(dev.MTU().value(), 1280);

    // Close ends a pending read (and joins the device's thread).
    for (auto& p : packets) p = pool.Acquire();
    auto pending = std::make_shared<std::optional<Result<size_t>>>();
    startRead(ex, dev, packets, pending, done);
    co_await test::Settle();
    EXPECT_TRUE(dev.Close().has_value());
    CO_ASSERT_TRUE(co_await test::WaitUntil(
        *done, [&] { return pending->has_value(); }, std::chrono::seconds(5)));
    CO_ASSERT_TRUE(!pending->value().has_value());
    EXPECT_TRUE(pending->value().error().Is(ErrClosed));
  });
}

}  // namespace
}  // namespace wm
