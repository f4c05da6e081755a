// What both systems' TUN devices share.

#include "mesh/wg/tun_device.hpp"

namespace wm::wg {

std::string_view DropReasonName(TunDrop reason) {
  switch (reason) {
    case TunDrop::kTooLarge:
      return "grande_demais";
    case TunDrop::kRefused:
      return "recusado";
    case TunDrop::Count:
      break;
  }
  return "?";
}

}  // namespace wm::wg
