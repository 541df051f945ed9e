#pragma once

// Everything the datetime module offers, in one include, with the runtime's errors that its
// entry points and calls throw (vorq::ConnectionError, vorq::RemoteError, ...).

#include "datetime/datetime.hpp"
#include "datetime/datetimemarshaller.hpp"
#include "datetime/dummymarshaller.hpp"
#include "datetime/idummy.hpp"
#include "datetime/interfacebrokers.hpp"
#include "datetime/tostring.hpp"
#include "vorq/errors.hpp"
