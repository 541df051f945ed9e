#pragma once

// Everything the datetime module offers, in one include.

#include "datetime/datetime.hpp"
#include "datetime/datetimemarshaller.hpp"
#include "datetime/dummymarshaller.hpp"
#include "datetime/idummy.hpp"
#include "datetime/interfacebrokers.hpp"
#include "datetime/tostring.hpp"
