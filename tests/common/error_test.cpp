/*
 * Checks that prefixing and wrapping keep the innermost value's identity for Is and its typed
 * payload for As, while the message gains each prefix.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

namespace wm {
namespace {

struct SampleError {
  std::string reason;
};

TEST(Error, WrappingKeepsIdentityAndType) {
  const Error sentinel("sentinela");
  Error typed = Error::Typed(SampleError{"motivo"}, "recusado: motivo");
  Error wrapped = Error::Prefix("resposta do edge", Error::Prefix("camada", sentinel));
  EXPECT_EQ(wrapped.Message(), "resposta do edge: camada: sentinela");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(Error("sentinela")));  // same text, other value

  Error outer = Error::Wrap("contexto: recusado: motivo", typed);
  ASSERT_NE(outer.As<SampleError>(), nullptr);
  EXPECT_EQ(outer.As<SampleError>()->reason, "motivo");
  // Nothing in wrapped's chain carries a SampleError, so As finds none.
  EXPECT_EQ(wrapped.As<SampleError>(), nullptr);
}

}  // namespace
}  // namespace wm
