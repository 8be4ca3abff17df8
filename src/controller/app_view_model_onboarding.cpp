// The controller's side of onboarding's try-it demo (OnboardingDemo does
// the work) and the paste self-test, which uses the dictation's paster
// beside the pipeline, never its state.

#include "controller/app_view_model.h"
#include "controller/app_view_model_p.h"
#include "controller/onboarding_demo.h"
#include "system/injection/text_injector.h"

#include <stop_token>

void AppViewModel::makeOnboardingDemo() {
    onboardingDemo_ = std::make_unique<OnboardingDemo>(environment_, *engine_);
    connect(onboardingDemo_.get(), &OnboardingDemo::changed, this, &AppViewModel::onboardingDemoChanged);
}

QCoro::Task<int> AppViewModel::injectOnboardingTestText(QString text) {
    const std::shared_ptr<DictationInjector> injector = environment_.injector;
    try {
        QCoro::Task<> paste = injector->inject(std::move(text), std::stop_token());
        co_await paste;
    } catch (const TextInjector::InjectionError& error) {
        co_return error.kind() == TextInjector::InjectionError::accessibilityNotGranted ? 1 : 2;
    } catch (...) {
        co_return 2;
    }
    co_return 0;
}
