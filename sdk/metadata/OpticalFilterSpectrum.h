#pragma once

// One optical spectrum of the legacy picture metadata (a fluorescent probe's
// or a filter's excitation or emission spectrum). It is either a list of band
// edges and lines (bPoints false) or a sampled transmission curve (bPoints
// true). Raw form: {"bPoints_bol", "pPoint_dic": {<point>: {"dTValue_dbl",
// "dWavelength_dbl", "eType_u32"}, ...}}.

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace Kiv {
namespace JsonMetadata {

class OpticalFilterSpectrum
{
public:
    enum SpectrumPointType : std::uint32_t {
        CurvePoint = 1,    // a sample of a transmission curve
        BandStart = 2,     // rising edge: from here on light passes
        BandEnd = 3,       // falling edge; a list that starts with one starts inside a band
        Line = 4,          // a single passing wavelength; leaves inside/outside as it is
        LineCompanion = 5, // the point after a line in a two-point line description
    };

    struct SpectrumPoint
    {
        double dTValue = 0.0;     // transmission
        double dWavelength = 0.0; // nanometres
        std::uint32_t eType = 0;  // SpectrumPointType; other values are carried but ignored
    };

    bool bPoints = false;
    std::vector<SpectrumPoint> points;

    // Replaces both fields from the raw form. Points are taken in stored
    // order, except that keys all of the form "Point<n>_dic" are ordered by n.
    void loadFromJson(const nlohmann::json& spectrum);

    // The spectrum of light that passes both this spectrum and other. When
    // the two do not overlap, the other's start edges nearest above this
    // spectrum's end edges are moved down by the gap, so that the nearest
    // light still counts.
    OpticalFilterSpectrum& combine(const OpticalFilterSpectrum& other);

    // One merge walk with a given gap (0: plain intersection). With gapOut,
    // the smallest distance from an end edge to a higher start edge of the
    // other list is measured there, and this spectrum changes only when the
    // walk kept a point (gapOut then 0).
    OpticalFilterSpectrum& combine(OpticalFilterSpectrum other, double gap, double* gapOut);

    // Peak wavelength with its lower and upper edge: the first band or line
    // of an edge list, or the middle of the highest plateau of a curve with
    // the first samples below half of it on both sides. False when there is
    // none; the outputs are then meaningless.
    bool peakAndFwhm(double& peak, double& lower, double& upper) const;
};

} // namespace JsonMetadata
} // namespace Kiv
