// The portable form of Browser::callEntry: the equivalent script, evaluated.
#include "app/binding.h"
#include "app/js_literal.h"
#include "app/relay_host.h"

namespace mv {

std::string entryCallScript(const std::string& origin, const std::string& entry,
                            const std::string& argsJson) {
  return "if(location.origin===" + jsq(origin) + "){" + entryScript(entry, argsJson) + "}";
}

void Browser::callEntry(const std::string& origin, const std::string& entry,
                        const std::string& argsJson) {
  eval(entryCallScript(origin, entry, argsJson));
}

}  // namespace mv
