/*
 * Holds the risk disclaimer as one compile-time string of simple HTML, with no logic of its own.
 * Being inline constexpr, it can be included by several source files and still be a single object,
 * so a change of wording here reaches all of its readers once they are rebuilt.
 */
#pragma once
// The risk disclaimer the user accepts once before anything else is shown;
// the one copy, read by the desktop dialog and served to the phone.

namespace morvane {

// The compiler joins adjacent literals with nothing between them, so a sentence that runs on needs
// the space at the end of the upper piece: without it "you have " and "read this" would become
// "you haveread this". The numbered points are typed text in separate paragraphs, not an HTML
// list, so adding or removing one means renumbering the rest by hand; the bullets under point 4
// are typed characters too. The last paragraph quotes the label "I ACCEPT", so the button shown
// with this text has to carry the same words.
inline constexpr const char* DISCLAIMER_TEXT =
    "<h3>IMPORTANT — PLEASE READ CAREFULLY</h3>"
    "<p><b>Risk Disclosure Statement</b></p>"
    "<p>By installing, running or otherwise using Morvane (\"the Software\"), you acknowledge that you have "
    "read this statement and agree to everything that follows.</p>"
    "<p><b>1. Trading Risk.</b> Trading options carries a substantial risk of loss and is not suitable for "
    "every investor. You can lose more than the amount you invest. Past results, of any signal, strategy or "
    "account, are no promise of future results.</p>"
    "<p><b>2. No Guarantee.</b> The Software is a tool that executes signals automatically. No signal is "
    "guaranteed to be profitable. The signal provider, the developer and their affiliates give no "
    "warranty of any kind, expressed or implied, about the signals or their results.</p>"
    "<p><b>3. Automated Execution.</b> The Software places, modifies and cancels orders in your brokerage "
    "account through Interactive Brokers without asking you first. You alone are responsible for monitoring "
    "your account, its orders and its positions at all times.</p>"
    "<p><b>4. Your Responsibility.</b> You are responsible for:"
    "<br>• checking your trade settings (quantity, take profit, stop loss) before trading"
    "<br>• watching your account balance and your open positions"
    "<br>• understanding options trading and the particular risks of 0DTE options"
    "<br>• complying with the laws and rules that apply to you"
    "<br>• testing the Software on a paper trading account first</p>"
    "<p><b>5. No Financial Advice.</b> Nothing the Software or the signal service shows is financial, "
    "investment, tax or legal advice. Consult a licensed professional before you trade.</p>"
    "<p><b>6. Limitation of Liability.</b> To the fullest extent the law allows, the developer, the signal "
    "provider and their affiliates are not liable for any loss or damage, direct or indirect, that arises "
    "from your use of the Software or the signals, including trading losses and lost profits.</p>"
    "<p><b>7. Paper Trading First.</b> Test the Software thoroughly in paper trading mode before you connect "
    "it to a live account with real money.</p>"
    "<p><b>8. Software Bugs.</b> The Software is provided \"AS IS\". It may contain errors; connection "
    "problems, order routing failures, delays and unexpected behaviour may occur and may cause losses.</p>"
    "<p style=\"color:#ff6b6b;\"><b>BY CLICKING \"I ACCEPT\" BELOW, YOU CONFIRM THAT YOU HAVE READ, UNDERSTOOD "
    "AND AGREE TO ALL THE TERMS ABOVE, AND THAT YOU ACCEPT FULL RESPONSIBILITY FOR ALL TRADING THE SOFTWARE "
    "PERFORMS IN YOUR ACCOUNT.</b></p>";

}  // namespace morvane
