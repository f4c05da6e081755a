// The consent dialog's and the session bar's texts, the bar's placement, and the handle that
// removes a bar exactly once whichever comes first: its window or the end of the session.

#include "remote/consent.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/desktop_dialogs.hpp"

namespace wm::remote {
namespace {

constexpr const char* kRest =
    " quer acessar este computador remotamente pelo Wendmark.\n\n"
    "A pessoa verá sua tela e poderá usar o mouse e o teclado. Durante o acesso, uma faixa no topo "
    "da tela mostra quem está conectado e permite encerrar.\n\n"
    "ATENÇÃO: Bancos e órgãos públicos não pedem acesso remoto ao seu computador. Se alguém pediu "
    "por telefone, recuse.\n\n"
    "Permitir o acesso?";

TEST(ConsentText, NamesTheViewerAndTheOrganisation) {
  const struct {
    ConsentRequest request;
    std::string who;
  } cases[] = {
      {{"Ana Souza", "", false}, "Ana Souza"},
      // Without an organisation its verification says nothing.
      {{"Ana Souza", "", true}, "Ana Souza"},
      {{"Ana Souza", "Suporte Ltda", true},
       "Ana Souza, de Suporte Ltda \u2714 (organização verificada),"},
      {{"Ana Souza", "Suporte Ltda", false},
       "Ana Souza, de Suporte Ltda (organização não verificada),"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConsentText(c.request), c.who + kRest) << c.who;
  }
}

TEST(ConsentText, CaptionAndBarText) {
  EXPECT_STREQ(kConsentCaption, "Wendmark \u2014 pedido de acesso remoto");
  EXPECT_EQ(SessionBarText("Ana Souza"), "Wendmark: Ana Souza está acessando este computador");
}

TEST(SessionBarPlacement, CentredAtTheTop) {
  EXPECT_EQ(platform::SessionBarX(1366), 373);
  EXPECT_EQ(platform::SessionBarX(1920), 650);
  EXPECT_EQ(platform::SessionBarX(620), 0);
}

TEST(BarHandle, RemovesTheBarOnceInEitherOrder) {
  for (const bool windowFirst : {true, false}) {
    barHandle h;
    int hides = 0;
    auto hide = [&] { ++hides; };
    if (windowFirst) {
      h.set(hide);
      EXPECT_EQ(hides, 0) << "a ready bar stays until the session ends";
      h.close();
    } else {
      h.close();
      EXPECT_EQ(hides, 0);
      h.set(hide);  // the window appeared after the session ended: it goes at once
    }
    h.close();
    EXPECT_EQ(hides, 1) << "window first: " << windowFirst;
  }
}

TEST(BarHandle, ConcurrentSetAndCloseHideOnce) {
  for (int round = 0; round < 50; ++round) {
    barHandle h;
    std::atomic<int> hides{0};
    std::thread closer([&] { h.close(); });
    h.set([&] { ++hides; });
    closer.join();
    h.close();
    EXPECT_EQ(hides.load(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace wm::remote
