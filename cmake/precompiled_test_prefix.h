// The test programs' precompiled prefix: the libraries' one and GoogleTest.
#pragma once

#include "precompiled_prefix.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
