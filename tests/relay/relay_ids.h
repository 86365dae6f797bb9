// The account and device ids the relay's tests log in with.
#pragma once

#include <string>

namespace qv::relay::test_ids {

inline const std::string kAccount = "01HZX3J4K5M6N7P8Q9R0STVWXY";
inline const std::string kA = "01HZX3J4K5M6N7P8Q9R0STVWXA";
inline const std::string kB = "01HZX3J4K5M6N7P8Q9R0STVWXB";
inline const std::string kC = "01HZX3J4K5M6N7P8Q9R0STVWXC";
inline const std::string kNew = "01HZX3J4K5M6N7P8Q9R0STVWXN";

}  // namespace qv::relay::test_ids
