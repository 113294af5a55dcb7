#include "adapters/settings/SettingsFile.hpp"
#include "appcore/app/AppModel.hpp"

namespace nimbra {

bool AppModel::storedReduceTransparency(const std::shared_ptr<SettingsFile>& settings) {
    // Only a Boolean counts; anything else is the default.
    return settings ? settings->boolValue(reduceTransparencyKey).value_or(false) : false;
}

void AppModel::setReduceTransparency(bool reduce) {
    if (reduce == reduceTransparency_.get()) return;
    reduceTransparency_.set(reduce);
    writeSetting(reduceTransparencyKey, reduce);
}

} // namespace nimbra
