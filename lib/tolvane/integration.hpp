#pragma once
// How a component presents its settings to the ConfigLoader.

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/errors/errors.hpp"

namespace tolvane {

// One component's loaded settings, opaque to the loader; the components in this
// tree put a std::shared_ptr to their Config in it. (Not a bare std::any, and made
// from any value but a Result: std::any accepts every value, the Result itself
// included, which sends clang's checks of the Result's conversions into a loop.)
struct Loaded {
    Loaded() = default;
    template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Loaded> &&
             !std::is_base_of_v<std::expected<Loaded, errors::Error>, std::remove_cvref_t<T>>) explicit Loaded(T v)
        : value(std::move(v)) {}

    std::any value;
};

// Loads one component's settings.
using ConfigFunc = std::function<errors::Result<Loaded>()>;

class ConfigIntegration {
  public:
    virtual ~ConfigIntegration() = default;
    // Key under which the loaded settings are filed (lower case).
    virtual std::string Name() const = 0;
    // Heading of the component's variables in the documentation.
    virtual std::string GroupName() const = 0;
    // Directory of the component's source files as recorded at build time;
    // the loader reads the variables' documentation from there.
    virtual std::string PackagePath() const = 0;
    virtual tolvane::ConfigFunc ConfigFunc() const = 0;
};

// An integration built from a display name and a settings function:
// Name() is the display name in lower case, GroupName() the name unchanged.
class NamedIntegration : public ConfigIntegration {
  public:
    NamedIntegration(std::string displayName, tolvane::ConfigFunc fn, std::string packagePath)
        : displayName_(std::move(displayName)), fn_(std::move(fn)), packagePath_(std::move(packagePath)) {}
    std::string Name() const override {
        std::string out = displayName_;
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    std::string GroupName() const override { return displayName_; }
    std::string PackagePath() const override { return packagePath_; }
    // Empty when constructed without one, which the loader refuses.
    tolvane::ConfigFunc ConfigFunc() const override { return fn_; }

  private:
    std::string displayName_;
    tolvane::ConfigFunc fn_;
    std::string packagePath_;
};

// Runs a component's settings function and files its Config behind a std::shared_ptr,
// the form the components in this tree put into the opaque value.
template <class FromEnv>
errors::Result<Loaded> LoadShared(FromEnv fromEnv) {
    auto cfg = fromEnv();
    if (!cfg) return errors::Fail(cfg.error());
    return Loaded{std::make_shared<typename decltype(cfg)::value_type>(std::move(*cfg))};
}

}  // namespace tolvane
