#include "cmd/velmora/serve.hpp"

namespace velmora {

errors::Status run(const context::Context&, std::shared_ptr<trelk::Writer>, const config::Config&) {
    return errors::Fail(errors::New("the serving mode is not available yet"));
}

}  // namespace velmora
