// The exported C interface of libKelvaneDll.so. The library holds at most
// one fit; every export but Init does nothing (or answers its no-fit value)
// without one. Exceptions never cross into the host.

#include <chrono>
#include <new>
#include <string>
#include <thread>

#include "KelvaneDll.h"
#include "host/FitController.h"
#include "host/Options.h"
#include "host/SettingsCheck.h"

namespace kelvane {

CFitController* g_controller = nullptr;

namespace {

std::string g_lastError;
constexpr auto kCancelDelay = std::chrono::milliseconds(500);

// Stops a fit's worker as Cancel does and destroys the fit.
void EndFit()
{
    g_controller->RequestStop();
    std::this_thread::sleep_for(kCancelDelay);
    g_controller->StopAndJoin();
    delete g_controller;
    g_controller = nullptr;
}

}  // namespace
}  // namespace kelvane

using kelvane::g_controller;

extern "C" {

KELVANE_API void* Init(const FitSettings* settings)
{
    return InitEx(settings, nullptr);
}

KELVANE_API void* InitEx(const FitSettings* settings, const KelvaneOptions* options)
{
    if (g_controller != nullptr)
        kelvane::EndFit();
    kelvane::g_lastError.clear();
    try {
        KelvaneOptions known;
        std::string problem = kelvane::CheckSettings(settings);
        if (problem.empty())
            problem = kelvane::ReadOptions(options, known);
        if (!problem.empty()) {
            kelvane::g_lastError = problem;
            return nullptr;
        }
        g_controller = new kelvane::CFitController(*settings, known);
    } catch (const std::bad_alloc&) {
        kelvane::g_lastError = "out of memory while building the fit";
    } catch (const std::exception& e) {
        kelvane::g_lastError = e.what();
    } catch (...) {
        kelvane::g_lastError = "the fit could not be built";
    }
    return g_controller;
}

KELVANE_API void Start(int iterations)
{
    if (g_controller == nullptr)
        return;
    try {
        g_controller->Start(iterations);
    } catch (...) {
        // no thread could be made: the fit stays ready
    }
}

KELVANE_API void Cancel(void)
{
    if (g_controller != nullptr)
        kelvane::EndFit();
}

KELVANE_API void GenPriority(int code)
{
    if (g_controller != nullptr)
        g_controller->SetPriority(code);
}

KELVANE_API int GetData(double* depth, double* density, double* q, double* refl, double* roughness,
                        double* chiSquare, double* figureOfMerit, int* stopped)
{
    if (g_controller == nullptr)
        return -1;
    return g_controller->GetData(depth, density, q, refl, roughness, chiSquare, figureOfMerit, stopped);
}

KELVANE_API void ArraySizes(int* profileLength, int* curveLength)
{
    if (g_controller != nullptr)
        g_controller->ArraySizes(profileLength, curveLength);
}

KELVANE_API int WarmedUp(void)
{
    return g_controller != nullptr && g_controller->WarmedUp() ? 1 : 0;
}

KELVANE_API void SAparams(double* bestScore, double* temperature, int* sign)
{
    if (g_controller != nullptr)
        g_controller->SAparams(bestScore, temperature, sign);
}

KELVANE_API void GetFitTerms(double* background, double* smoothnessPenalty)
{
    if (g_controller != nullptr)
        g_controller->GetFitTerms(background, smoothnessPenalty);
}

KELVANE_API int GetBestData(double* depth, double* density, double* q, double* refl, double* roughness,
                            double* chiSquare, double* figureOfMerit, double* background)
{
    if (g_controller == nullptr)
        return -1;
    return g_controller->GetBestData(depth, density, q, refl, roughness, chiSquare, figureOfMerit, background);
}

KELVANE_API uint64_t FitSeed(void)
{
    return g_controller != nullptr ? g_controller->Annealer().Seed() : 0;
}

KELVANE_API const char* LastError(void)
{
    return kelvane::g_lastError.c_str();
}

KELVANE_API const char* KelvaneVersion(void)
{
    return KELVANE_VERSION_STRING;
}

}  // extern "C"
