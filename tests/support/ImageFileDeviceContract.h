#pragma once

#include "io/IoImageFileDevice.h"

namespace Qv3Test {

// Checks, with gtest expectations, what every image-file device promises
// about frame addressing on an open device: one tuple per frame, one index
// per loop of experiment(), tuples ascending with the sequence index,
// sequenceIndex inverting loopIndexes, and tuples of the wrong length
// refused without touching *index; without loops, the empty tuple names
// frame 0.
void expectFrameAddressingContract(Kiv::IoImageFileDevice& device);

// Checks that a closed device answers openMode() NotOpen and refuses the
// frame, loop, document, pixel-data and custom-data operations with
// std::logic_error.
void expectClosedDeviceRefuses(Kiv::IoImageFileDevice& device);

} // namespace Qv3Test
