// Each fault below once passed every check of the dialog script and would have shown only on
// Windows. Each is planted alone into the script as the program embeds it, and the check
// named must refuse it; a fault whose text no longer occurs exactly once fails too, so the
// table follows the script.
//
//   node planted_faults.mjs --script FILE --consent FILE --texts FILE --flow FILE --codes FILE
//                           [--members member_check.sh --support-classes FILE --work DIR]
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { problemsOf } from './check_script.mjs';

const faults = [
  // The signal bytes and the setup codes.
  { check: 'flow', what: 'the Korean branch sends the other signal',
    find: 'Send-SetupSignal $DialogSignal.Korean', plant: 'Send-SetupSignal $DialogSignal.Other' },
  { check: 'flow', what: 'the go signal as a literal byte',
    find: 'Send-SetupSignal $DialogSignal.Go', plant: 'Send-SetupSignal 4' },
  { check: 'flow', what: 'a busy code misspelt in the installed-release checks',
    find: "if ($entry.Kind -ceq 'HostWindow') { return 'desktop_close_pending' }",
    plant: "if ($entry.Kind -ceq 'HostWindow') { return 'desktop_closing_pending' }" },
  { check: 'flow', what: 'a floor reason misspelt',
    find: "if ($null -eq $key) { return 'registration_mismatch' }",
    plant: "if ($null -eq $key) { return 'registration_missing' }" },
  { check: 'flow', what: 'engine_close_failed dropped from the busy codes',
    find: ", 'engine_close_failed')", plant: ')' },
  { check: 'flow', what: 'the primary button keeps the accessible name "Try again"',
    find: "  $ui.primary.Text = $text['open']\n  $ui.primary.AccessibleName = $text['open']\n",
    plant: "  $ui.primary.Text = $text['open']\n" },
  // Members of the Windows Forms objects.
  { check: 'members', what: 'add_CheckedChanged written add_CheckChanged',
    find: '$all.add_CheckedChanged(', plant: '$all.add_CheckChanged(' },
  { check: 'members', what: 'add_Click written add_Clicked',
    find: '$ui.primary.add_Click(', plant: '$ui.primary.add_Clicked(' },
  { check: 'members', what: 'a member of the event arguments misspelt',
    find: '{ $e.Cancel = $true }', plant: '{ $e.Cancelled = $true }' },
  { check: 'members', what: 'a control type misspelt',
    find: '$link = New-Object System.Windows.Forms.LinkLabel\n  $link.AutoSize = $false\n  $link.UseMnemonic = $false\n  $link.Text = $Caption',
    plant: '$link = New-Object System.Windows.Forms.LinkLable\n  $link.AutoSize = $false\n  $link.UseMnemonic = $false\n  $link.Text = $Caption' },
  { check: 'members', what: 'a member of the controls of the layout list misspelt',
    find: '$entry.Control.Bounds = ', plant: '$entry.Control.Bound = ' },
  { check: 'members', what: '.Enabled written .Enable',
    find: '  $ui.close.Enabled = $true\n  $ui.primary.Enabled = $true',
    plant: '  $ui.close.Enable = $true\n  $ui.primary.Enabled = $true' },
  // Each language's own texts.
  { check: 'texts', what: 'the Japanese integrity text is the English one',
    find: "    integrity = 'ファイルのサイズまたはハッシュが一致しません。もう一度ダウンロードしてください。'",
    plant: "    integrity = 'The file size or hash differs. Download again.'" },
  { check: 'texts', what: 'the Traditional Chinese offline text is the Korean one',
    find: "    offline = '請檢查網際網路連線，然後再試一次。'",
    plant: "    offline = '인터넷 연결을 확인하고 다시 시도하세요.'" },
  // Forms of later PowerShell, $null on the right, and the current culture.
  { check: 'syntax', what: 'the escape `u{...}',
    find: '  $caption = $text[$Label]\n', plant: '  $caption = $text[$Label] + "`u{2026}"\n' },
  { check: 'syntax', what: 'the escape `e',
    find: '  $caption = $text[$Label]\n', plant: '  $caption = "`e[0m" + $text[$Label]\n' },
  { check: 'syntax', what: 'the number suffix u', find: '$exit -eq 11 ', plant: '$exit -eq 11u ' },
  { check: 'syntax', what: 'a 0b literal', find: '$ui.timer.Interval = 150', plant: '$ui.timer.Interval = 0b10010110' },
  { check: 'syntax', what: 'the number suffix n', find: '-lt 5000)', plant: '-lt 5000n)' },
  { check: 'syntax', what: '-replace with a script block',
    find: `[regex]::Replace($Body, '\\r?\\n', "\`r\`n")`, plant: `($Body -creplace '\\r?\\n', { "\`r\`n" })` },
  { check: 'syntax', what: 'ForEach-Object -Parallel',
    find: 'foreach ($icon in $ui.icons) { $icon.Dispose() }', plant: '$ui.icons | ForEach-Object -Parallel { $_.Dispose() }' },
  { check: 'syntax', what: 'ConvertFrom-Json -AsHashtable',
    find: '$entry = ConvertFrom-SetupJson $line', plant: '$entry = $line | ConvertFrom-Json -AsHashtable' },
  { check: 'syntax', what: '$null on the right', find: 'if ($null -ne $oldImage)', plant: 'if ($oldImage -ne $null)' },
  { check: 'syntax', what: 'the current culture for the byte counts',
    find: '$invariant = [System.Globalization.CultureInfo]::InvariantCulture',
    plant: '$invariant = [System.Globalization.CultureInfo]::CurrentCulture' },
  { check: 'syntax', what: 'release paths compared with -match',
    find: "return [regex]::IsMatch($rest, $pattern, [System.Text.RegularExpressions.RegexOptions]'IgnoreCase, CultureInvariant')",
    plant: 'return ($rest -match $pattern)' },
  { check: 'syntax', what: 'the culture name matched without CultureInvariant',
    find: "'^zh-(Hant-)?(TW|HK|MO)\\z',\n    [System.Text.RegularExpressions.RegexOptions]'IgnoreCase, CultureInvariant')",
    plant: "'^zh-(Hant-)?(TW|HK|MO)\\z',\n    [System.Text.RegularExpressions.RegexOptions]'IgnoreCase')" },
  { check: 'syntax', what: 'the registered version read with \\d, which takes any script\'s digits',
    find: "$versionPattern = '^(0|[1-9][0-9]{0,4})\\.", plant: "$versionPattern = '^(0|[1-9]\\d{0,4})\\." },
  { check: 'syntax', what: 'the stage names in an @{} table',
    find: '$byteStages = New-NameTable @{', plant: '$byteStages = @{' },
];

function options(argv) {
  const named = {};
  for (let i = 0; i < argv.length; i += 2) named[argv[i].replace(/^--/, '')] = argv[i + 1];
  // --verbose 1 prints what refused each fault.
  return named;
}

async function main() {
  const opts = options(process.argv.slice(2));
  const source = readFileSync(opts.script, 'utf8');
  const settings = {
    texts: { consent: opts.consent, expected: opts.texts },
    flow: { expected: opts.flow, texts: opts.texts, codes: opts.codes },
    syntax: {},
  };
  const work = mkdtempSync(join(tmpdir(), 'planted-'));
  let failed = 0;
  let passed = 0;
  try {
    for (const fault of faults) {
      const count = source.split(fault.find).length - 1;
      if (count !== 1) {
        console.log(`not ok: ${fault.what}: its text occurs ${count} times in the script`);
        failed++;
        continue;
      }
      const planted = source.replace(fault.find, () => fault.plant);
      let refused;
      if (fault.check === 'members') {
        if (!opts.members) {
          console.log(`skipped: ${fault.what}: no members check given`);
          continue;
        }
        const file = join(work, 'planted.ps1');
        writeFileSync(file, planted);
        try {
          execFileSync(opts.members, [file, opts['support-classes'], opts.work], { stdio: 'pipe' });
          refused = false;
        } catch {
          refused = true;
        }
      } else {
        const problems = await problemsOf(fault.check, planted, settings[fault.check]);
        refused = problems.length > 0;
        if (opts.verbose) console.log(`${fault.what}: ${problems.join(' | ')}`);
      }
      if (refused) {
        passed++;
      } else {
        failed++;
        console.log(`not ok: the ${fault.check} check accepts ${fault.what}`);
      }
    }
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
  console.log(`planted faults: ${passed} refused, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}

main().catch((error) => {
  console.log(`not ok: ${error.message}`);
  process.exit(1);
});
