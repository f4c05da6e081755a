#include "remote/consent.hpp"

#include <memory>
#include <utility>

#include "platform/desktop_dialogs.hpp"

namespace wm::remote {

std::string ConsentText(const ConsentRequest& request) {
  std::string who = request.Viewer;
  if (!request.Org.empty()) {
    who += ", de " + request.Org +
           (request.OrgVerified ? " ✔ (organização verificada)" : " (organização não verificada)") +
           ",";
  }
  return who +
         " quer acessar este computador remotamente pelo Wendmark.\n\n"
         "A pessoa verá sua tela e poderá usar o mouse e o teclado. Durante o acesso, uma faixa no "
         "topo da tela mostra quem está conectado e permite encerrar.\n\n"
         "ATENÇÃO: Bancos e órgãos públicos não pedem acesso remoto ao seu computador. Se alguém "
         "pediu por telefone, recuse.\n\n"
         "Permitir o acesso?";
}

std::string SessionBarText(const std::string& viewer) {
  return "Wendmark: " + viewer + " está acessando este computador";
}

void barHandle::set(std::function<void()> hide) {
  {
    std::lock_guard lock(mu_);
    if (!ended_) {
      hide_ = std::move(hide);
      return;
    }
  }
  // The session ended before the bar was ready: remove it now.
  if (hide) hide();
}

void barHandle::close() {
  std::function<void()> hide;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    hide = std::exchange(hide_, nullptr);
  }
  if (hide) hide();
}

ConsentAnswer DialogConsent::Ask(const ConsentRequest& request, std::chrono::milliseconds timeout) {
  switch (platform::AskYesNo(kConsentCaption, ConsentText(request), timeout)) {
    case platform::DialogAnswer::kYes:
      return ConsentAnswer{true, ""};
    case platform::DialogAnswer::kTimedOut:
      return ConsentAnswer{false, kConsentTimedOut};
    case platform::DialogAnswer::kNo:
    case platform::DialogAnswer::kFailed:
      break;
  }
  return ConsentAnswer{false, kConsentRefused};
}

std::function<void()> WindowSessionBar::Show(const std::string& viewer,
                                             std::function<void()> onEnd) {
  auto handle = std::make_shared<barHandle>();
  platform::ShowSessionBar(SessionBarText(viewer), std::move(onEnd),
                           [handle](std::function<void()> hide) { handle->set(std::move(hide)); });
  return [handle] { handle->close(); };
}

}  // namespace wm::remote
