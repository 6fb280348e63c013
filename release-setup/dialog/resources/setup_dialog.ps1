# The setup dialog: checks the program's publisher, shows the window, asks for consent, reports
# the signals on standard output, shows progress from the setup log and then the result.
# Runs under Windows PowerShell 5.1; the program hands it over as one line of standard input.

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

# The bytes this dialog writes to the program, and the exit codes that are not setup codes.
$DialogSignal = @{ Go = 1; Korean = 2; Other = 3 }
$DialogExit = @{ Cancelled = 3; NoResult = 1 }

$publisher = 'Varnu Inc.'

# The display configuration: the product profile, the offered version and the documents, of
# which only the consent texts are known before the offer. The build writes it in here.
$configBase64 = '__KIV_DIALOG_CONFIG__'

# The support classes, compiled before any window exists. C# 5: the compiler of this shell.
$supportSource = @'
using System;
using System.Drawing;
using System.Drawing.Drawing2D;
using System.Drawing.Text;
using System.Runtime.InteropServices;
using System.Threading.Tasks;
using System.Windows.Forms;

public static class SetupNative
{
    [DllImport("shell32.dll", CharSet = CharSet.Unicode, EntryPoint = "SetCurrentProcessExplicitAppUserModelID")]
    private static extern int NativeSetAppId(string id);

    [DllImport("user32.dll")]
    private static extern IntPtr SetThreadDpiAwarenessContext(IntPtr context);

    [DllImport("user32.dll")]
    private static extern uint GetDpiForWindow(IntPtr window);

    [DllImport("user32.dll", CharSet = CharSet.Unicode)]
    private static extern uint PrivateExtractIcons(string file, int index, int width, int height,
        IntPtr[] icons, int[] ids, uint count, uint flags);

    [DllImport("user32.dll")]
    private static extern bool DestroyIcon(IntPtr icon);

    [DllImport("user32.dll")]
    private static extern IntPtr SendMessage(IntPtr window, int message, IntPtr wparam, IntPtr lparam);

    [DllImport("dwmapi.dll")]
    private static extern int DwmSetWindowAttribute(IntPtr window, int attribute, ref int value, int size);

    [DllImport("uxtheme.dll", CharSet = CharSet.Unicode)]
    private static extern int SetWindowTheme(IntPtr window, string app, string idList);

    [DllImport("user32.dll")]
    private static extern bool SystemParametersInfo(uint action, uint param, ref int value, uint flags);

    // The blocking pipe read runs on a pool thread; the window thread only polls the task.
    public static Task<string> ReadReply()
    {
        return Task.Factory.StartNew<string>(ReadLine, TaskCreationOptions.LongRunning);
    }

    private static string ReadLine()
    {
        return Console.In.ReadLine();
    }

    public static void SetCurrentProcessExplicitAppUserModelID(string id)
    {
        int result = NativeSetAppId(id);
        if (result < 0)
        {
            Marshal.ThrowExceptionForHR(result);
        }
    }

    public static void EnableDpi()
    {
        if (SetThreadDpiAwarenessContext(new IntPtr(-4)) == IntPtr.Zero)
        {
            throw new InvalidOperationException("setup_dpi_unavailable");
        }
    }

    public static int Dpi(Form form)
    {
        return (int)GetDpiForWindow(form.Handle);
    }

    public static Icon LoadIcon(string file, int size)
    {
        IntPtr[] icons = new IntPtr[1];
        int[] ids = new int[1];
        uint found = PrivateExtractIcons(file, 0, size, size, icons, ids, 1, 0);
        if (found == 0 || found == uint.MaxValue || icons[0] == IntPtr.Zero)
        {
            throw new InvalidOperationException("setup icon");
        }
        try
        {
            using (Icon extracted = Icon.FromHandle(icons[0]))
            {
                return (Icon)extracted.Clone();
            }
        }
        finally
        {
            DestroyIcon(icons[0]);
        }
    }

    public static void SetWindowIcon(Form form, Icon icon, bool large)
    {
        SendMessage(form.Handle, 0x80, new IntPtr(large ? 1 : 0), icon.Handle);
    }

    public static void DarkCaption(Form form)
    {
        int on = 1;
        try
        {
            DwmSetWindowAttribute(form.Handle, 20, ref on, sizeof(int));
        }
        catch (DllNotFoundException)
        {
        }
        catch (EntryPointNotFoundException)
        {
        }
    }

    public static void DarkReader(Control control)
    {
        if (SetWindowTheme(control.Handle, "DarkMode_Explorer", null) < 0)
        {
            Console.Error.WriteLine("install.setup display native_scrollbar");
        }
    }

    public static bool Animations()
    {
        int on = 0;
        try
        {
            if (!SystemParametersInfo(0x1042, 0, ref on, 0))
            {
                return true;
            }
        }
        catch (DllNotFoundException)
        {
            return true;
        }
        catch (EntryPointNotFoundException)
        {
            return true;
        }
        return on != 0;
    }

    public static Bitmap Scale(Image image, int size)
    {
        Bitmap scaled = new Bitmap(size, size);
        using (Graphics graphics = Graphics.FromImage(scaled))
        {
            graphics.InterpolationMode = InterpolationMode.HighQualityBicubic;
            graphics.PixelOffsetMode = PixelOffsetMode.HighQuality;
            graphics.DrawImage(image, new Rectangle(0, 0, size, size));
        }
        return scaled;
    }

    public static GraphicsPath Rounded(RectangleF area, float radius)
    {
        GraphicsPath path = new GraphicsPath();
        float box = Math.Min(2 * radius, Math.Min(area.Width, area.Height));
        if (box <= 0)
        {
            path.AddRectangle(area);
            return path;
        }
        path.AddArc(area.X, area.Y, box, box, 180, 90);
        path.AddArc(area.Right - box, area.Y, box, box, 270, 90);
        path.AddArc(area.Right - box, area.Bottom - box, box, box, 0, 90);
        path.AddArc(area.X, area.Bottom - box, box, box, 90, 90);
        path.CloseFigure();
        return path;
    }

    public static void Smooth(Graphics graphics)
    {
        graphics.SmoothingMode = SmoothingMode.AntiAlias;
        graphics.PixelOffsetMode = PixelOffsetMode.HighQuality;
    }

    internal static Color Mix(Color from, Color to, float share)
    {
        return Color.FromArgb(255,
            (int)(from.R + (to.R - from.R) * share),
            (int)(from.G + (to.G - from.G) * share),
            (int)(from.B + (to.B - from.B) * share));
    }
}

public class SetupForm : Form
{
    public Rectangle Card = Rectangle.Empty;
    public float Unit = 1f;
    public Color CardColor = Color.White;
    public Color LineColor = Color.Gray;
    public event Action<int> MonitorDpi;

    public SetupForm()
    {
        SetStyle(ControlStyles.OptimizedDoubleBuffer | ControlStyles.AllPaintingInWmPaint |
            ControlStyles.UserPaint | ControlStyles.ResizeRedraw, true);
        DoubleBuffered = true;
    }

    protected override void OnPaint(PaintEventArgs e)
    {
        base.OnPaint(e);
        if (Card.IsEmpty)
        {
            return;
        }
        SetupNative.Smooth(e.Graphics);
        using (GraphicsPath path = SetupNative.Rounded(Card, 16 * Unit))
        using (SolidBrush fill = new SolidBrush(CardColor))
        using (Pen outline = new Pen(LineColor, Unit))
        {
            e.Graphics.FillPath(fill, path);
            e.Graphics.DrawPath(outline, path);
        }
    }

    protected override void WndProc(ref Message m)
    {
        base.WndProc(ref m);
        Action<int> listeners = MonitorDpi;
        if (m.Msg == 0x02E0 && listeners != null)
        {
            listeners((int)(m.WParam.ToInt64() & 0xFFFF));
        }
    }
}

public class SetupBar : ProgressBar
{
    public Color Track = Color.LightGray;
    public Color From = Color.Navy;
    public Color To = Color.RoyalBlue;
    public Color Glow = Color.White;
    public const int Pass = 1600;
    private readonly Timer animation = new Timer();

    public SetupBar()
    {
        SetStyle(ControlStyles.OptimizedDoubleBuffer | ControlStyles.AllPaintingInWmPaint |
            ControlStyles.UserPaint, true);
        animation.Interval = 30;
        animation.Tick += delegate { Invalidate(); };
    }

    public bool Working
    {
        get { return animation.Enabled; }
        set
        {
            if (value && SetupNative.Animations())
            {
                animation.Start();
            }
            else
            {
                animation.Stop();
            }
            Invalidate();
        }
    }

    protected override void WndProc(ref Message m)
    {
        base.WndProc(ref m);
        if (m.Msg == 0x402)
        {
            Invalidate();
        }
    }

    protected override void OnPaint(PaintEventArgs e)
    {
        Graphics graphics = e.Graphics;
        graphics.Clear(BackColor);
        SetupNative.Smooth(graphics);
        RectangleF area = ClientRectangle;
        if (area.Width <= 0 || area.Height <= 0)
        {
            return;
        }
        float radius = area.Height / 2;
        using (GraphicsPath track = SetupNative.Rounded(area, radius))
        using (SolidBrush trackFill = new SolidBrush(Track))
        {
            graphics.FillPath(trackFill, track);
        }
        if (Value <= Minimum || Maximum <= Minimum)
        {
            return;
        }
        float width = Math.Max(area.Height, area.Width * (Value - Minimum) / (Maximum - Minimum));
        RectangleF finished = new RectangleF(area.X, area.Y, Math.Min(width, area.Width), area.Height);
        using (GraphicsPath done = SetupNative.Rounded(finished, radius))
        {
            using (LinearGradientBrush fill = new LinearGradientBrush(area, From, To, LinearGradientMode.Horizontal))
            {
                graphics.FillPath(fill, done);
            }
            if (!Working)
            {
                return;
            }
            float band = 14 * area.Height;
            float phase = ((Environment.TickCount & int.MaxValue) % Pass) / (float)Pass;
            RectangleF light = new RectangleF(area.X + (finished.Width + band) * phase - band, area.Y, band, area.Height);
            using (LinearGradientBrush glow = new LinearGradientBrush(light, Color.FromArgb(0, Glow), Color.FromArgb(0, Glow), LinearGradientMode.Horizontal))
            {
                ColorBlend blend = new ColorBlend(3);
                blend.Colors = new Color[] { Color.FromArgb(0, Glow), Color.FromArgb(170, Glow), Color.FromArgb(0, Glow) };
                blend.Positions = new float[] { 0f, 0.5f, 1f };
                glow.InterpolationColors = blend;
                GraphicsState saved = graphics.Save();
                graphics.SetClip(done);
                graphics.IntersectClip(light);
                graphics.FillPath(glow, done);
                graphics.Restore(saved);
            }
        }
    }

    protected override void Dispose(bool disposing)
    {
        if (disposing)
        {
            animation.Dispose();
        }
        base.Dispose(disposing);
    }
}

public class SetupButton : Button
{
    public const int Margin96 = 4;
    public Color From = Color.Navy;
    public Color To = Color.RoyalBlue;
    public Color Hover = Color.CornflowerBlue;
    public Color Ink = Color.White;
    public Color OffFill = Color.LightGray;
    public Color OffInk = Color.Gray;
    public Color Ring = Color.RoyalBlue;
    public float Unit = 1f;
    private bool over;
    private bool down;

    public SetupButton()
    {
        SetStyle(ControlStyles.OptimizedDoubleBuffer | ControlStyles.AllPaintingInWmPaint |
            ControlStyles.UserPaint, true);
    }

    private void Mark(ref bool flag, bool value)
    {
        flag = value;
        Invalidate();
    }

    protected override void OnMouseEnter(EventArgs e)
    {
        Mark(ref over, true);
        base.OnMouseEnter(e);
    }

    protected override void OnMouseLeave(EventArgs e)
    {
        Mark(ref over, false);
        base.OnMouseLeave(e);
    }

    protected override void OnMouseDown(MouseEventArgs e)
    {
        Mark(ref down, true);
        base.OnMouseDown(e);
    }

    protected override void OnMouseUp(MouseEventArgs e)
    {
        Mark(ref down, false);
        base.OnMouseUp(e);
    }

    protected override void OnKeyDown(KeyEventArgs e)
    {
        if (e.KeyCode == Keys.Space)
        {
            Mark(ref down, true);
        }
        base.OnKeyDown(e);
    }

    protected override void OnKeyUp(KeyEventArgs e)
    {
        Mark(ref down, false);
        base.OnKeyUp(e);
    }

    protected override void OnLostFocus(EventArgs e)
    {
        Mark(ref down, false);
        base.OnLostFocus(e);
    }

    protected override void OnEnabledChanged(EventArgs e)
    {
        Mark(ref down, false);
        base.OnEnabledChanged(e);
    }

    protected override void OnPaint(PaintEventArgs e)
    {
        Graphics graphics = e.Graphics;
        graphics.Clear(Parent != null ? Parent.BackColor : BackColor);
        SetupNative.Smooth(graphics);
        RectangleF client = ClientRectangle;
        float margin = Margin96 * Unit;
        RectangleF face = new RectangleF(client.X + margin, client.Y + margin,
            client.Width - 2 * margin, client.Height - 2 * margin);
        if (face.Width <= 0 || face.Height <= 0)
        {
            return;
        }
        Color first = From;
        Color second = To;
        Color ink = Ink;
        if (!Enabled)
        {
            first = OffFill;
            second = OffFill;
            ink = OffInk;
        }
        else if (down)
        {
            first = SetupNative.Mix(From, Ink, 0.16f);
            second = SetupNative.Mix(To, Ink, 0.16f);
        }
        else if (over)
        {
            first = SetupNative.Mix(From, Hover, 0.5f);
            second = SetupNative.Mix(To, Hover, 0.5f);
        }
        using (GraphicsPath path = SetupNative.Rounded(face, 11 * Unit))
        using (LinearGradientBrush fill = new LinearGradientBrush(face, first, second, 45f))
        {
            graphics.FillPath(fill, path);
        }
        if (Focused && Enabled && ShowFocusCues)
        {
            RectangleF ringArea = new RectangleF(client.X + Unit, client.Y + Unit,
                client.Width - 2 * Unit, client.Height - 2 * Unit);
            using (GraphicsPath ring = SetupNative.Rounded(ringArea, 14 * Unit))
            using (Pen pen = new Pen(Ring, 2 * Unit))
            {
                graphics.DrawPath(pen, ring);
            }
        }
        graphics.TextRenderingHint = TextRenderingHint.ClearTypeGridFit;
        using (StringFormat format = new StringFormat(StringFormatFlags.NoWrap))
        using (SolidBrush lettering = new SolidBrush(ink))
        {
            format.Alignment = StringAlignment.Center;
            format.LineAlignment = StringAlignment.Center;
            format.Trimming = StringTrimming.EllipsisCharacter;
            graphics.DrawString(Text, Font, lettering, Rectangle.Round(face), format);
        }
    }
}
'@

$labels = @{
  ko = [ordered]@{
    title = 'Kiv Code {0} 설치'
    terminal = '터미널용'
    desktop = '데스크톱 앱'
    terminalHint = '새 터미널에서 kivcode 를 입력해도 열립니다.'
    verify = '서명과 설치 파일을 확인하는 중…'
    extract = '파일을 푸는 중…'
    inspect = '파일을 검사하는 중…'
    shortcuts = '바로 가기를 만드는 중…'
    confirm = '설치를 확인하는 중…'
    done = '설치했습니다.'
    current_release = '이미 설치되어 있습니다.'
    open = 'Kiv Code 열기'
    retry = '다시 시도'
    close = '닫기'
    release_cleanup_pending = '이전 설치 파일 정리 대기. 다음 설치 또는 제거에서 다시 시도합니다.'
    log = '설치 기록'
    logHint = '자세한 내용은 설치 기록을 확인하세요.'
    signature_unverified = 'Varnu Inc. 서명을 확인할 수 없습니다. 설치 파일을 다시 받으세요.'
    candidate_release_unavailable = '이 설치 파일의 제품이나 버전을 확인할 수 없습니다. 새 설치 파일을 받아 실행하세요.'
    loading = '최신 판과 약관을 받는 중…'
    downloading = '설치 파일을 받는 중…'
    foreign_files = '설치 폴더에 다른 파일이 있습니다. 폴더를 확인하세요.'
    runtime_missing = 'Microsoft Edge WebView2 런타임을 설치하세요.'
    offline = '인터넷 연결을 확인하고 다시 시도하세요.'
    proxy = '회사 네트워크에서 차단됐습니다. 관리자에게 {0} 허용을 요청하세요.'
    restricted = '지금 계신 지역이나 네트워크에서는 받을 수 없습니다. 서비스 지역은 {0} 에서 확인해 주세요'
    interrupted = '연결이 끊겼습니다. 다시 시도하면 이어 받습니다.'
    integrity = '설치 파일 크기나 해시가 다릅니다. 다시 받으세요.'
    manifest = '판 목록이나 약관을 확인할 수 없습니다. 잠시 뒤 다시 시도하세요.'
    consentScope = '이 PC에 설치하는 데 대한 동의이며 로그인할 때의 계정 동의와는 별개입니다.'
    install_busy = '진행 중인 설치가 끝난 뒤 다시 시도하세요.'
    app_running = 'Kiv Code가 켜져 있습니다. 닫은 뒤 계속합니다.'
    closeApp = 'Kiv Code 닫고 계속'
    closingApp = 'Kiv Code 데스크톱에서 종료를 확인하세요.'
    desktop_close_pending = 'Kiv Code 데스크톱을 닫지 못했습니다. 앱을 닫고 다시 시도하세요.'
    engine_close_failed = 'Kiv Code 엔진을 종료하지 못했습니다. 엔진을 닫고 다시 시도하세요.'
    shortcut_conflict = '같은 이름의 바로 가기가 있습니다. 이름을 바꾸고 다시 시도하세요.'
    unsupported_platform = 'Windows 11 x64에서 실행하세요.'
    invalid_install_path = 'Windows 사용자 설치 폴더에 쓸 수 있는지 확인하세요.'
    spaceDetail = '설치 공간 부족. 필요 {0} B, 남음 {1} B'
    disk_full = '디스크 공간을 확보하고 다시 시도하세요.'
    consent_mismatch = '설치 약관 동의가 일치하지 않습니다. 설치 프로그램을 다시 열어 약관을 확인하세요.'
    package_install_failed = 'Kiv Code를 설치하지 못했습니다. 설치 프로그램을 다시 실행하세요.'
    startMenuHint = '시작 메뉴에서 {0} 항목을 열어 주세요.'
    downloadAgain = '설치 파일 다시 받기'
    invalid_source = '설치 파일 주소나 검증 정보가 올바르지 않습니다. 새 설치 파일을 받아 실행하세요.'
    installed_version_unavailable = '기존 판을 찾을 수 없습니다. 필요한 판의 설치 파일을 받아 실행하세요.'
  }
  en = [ordered]@{
    title = 'Install Kiv Code {0}'
    terminal = 'For the terminal'
    desktop = 'Desktop app'
    terminalHint = 'You can also type kivcode in a new terminal.'
    verify = 'Verifying the signature and installer…'
    extract = 'Extracting files…'
    inspect = 'Checking files…'
    shortcuts = 'Creating shortcuts…'
    confirm = 'Checking the installation…'
    done = 'Installation complete.'
    current_release = 'Already installed.'
    open = 'Open Kiv Code'
    retry = 'Try again'
    close = 'Close'
    release_cleanup_pending = 'Previous files will be cleaned up on the next install or uninstall.'
    log = 'Installation log'
    logHint = 'Check the installation log for details.'
    signature_unverified = 'Varnu Inc. signature verification failed. Download setup again.'
    candidate_release_unavailable = 'The installer product or version could not be verified. Download and run a new installer.'
    loading = 'Getting the latest version and terms…'
    downloading = 'Downloading setup…'
    foreign_files = 'Check the installation folder for unrelated files.'
    runtime_missing = 'Install Microsoft Edge WebView2 Runtime.'
    offline = 'Check your internet connection and try again.'
    proxy = 'Ask your network administrator to allow {0}.'
    restricted = 'This region or network cannot access the download. Check service availability at {0}.'
    interrupted = 'Download interrupted. Retry to resume.'
    integrity = 'The file size or hash differs. Download again.'
    manifest = 'The release or terms could not be verified. Try again later.'
    consentScope = 'Consent for installation on this PC is separate from account consent at sign-in.'
    install_busy = 'Wait for the other installation to finish, then try again.'
    app_running = 'Kiv Code is open. Close it to continue.'
    closeApp = 'Close Kiv Code and continue'
    closingApp = 'Confirm exit in Kiv Code Desktop.'
    desktop_close_pending = 'Kiv Code Desktop is still open. Close the app and try again.'
    engine_close_failed = 'The Kiv Code engine could not be stopped. Close it and try again.'
    shortcut_conflict = 'A shortcut already has this name. Rename it and try again.'
    unsupported_platform = 'Run setup on Windows 11 x64.'
    invalid_install_path = 'Check that your Windows user installation folder is writable.'
    spaceDetail = 'Not enough space. Required {0} B, available {1} B.'
    disk_full = 'Free up disk space and try again.'
    consent_mismatch = 'The installation consent does not match. Reopen setup to review the terms.'
    package_install_failed = 'Kiv Code could not be installed. Run the installer again.'
    startMenuHint = 'Open {0} from the Start menu.'
    downloadAgain = 'Download the installer again'
    invalid_source = 'The installer source or verification details are invalid. Download and run a new installer.'
    installed_version_unavailable = 'The installed version was not found. Download and run the installer for the version you need.'
  }
  ja = [ordered]@{
    title = 'Kiv Code {0} のインストール'
    terminal = 'ターミナル用'
    desktop = 'デスクトップアプリ'
    terminalHint = '新しいターミナルで kivcode と入力して開くこともできます。'
    verify = '署名とインストーラーを確認しています…'
    extract = 'ファイルを展開しています…'
    inspect = 'ファイルを確認しています…'
    shortcuts = 'ショートカットを作成しています…'
    confirm = 'インストールを確認しています…'
    done = 'インストールが完了しました。'
    current_release = 'すでにインストールされています。'
    open = 'Kiv Code を開く'
    retry = '再試行'
    close = '閉じる'
    release_cleanup_pending = '以前のファイルは次回のインストールまたはアンインストール時に削除されます。'
    log = 'インストールログ'
    logHint = '詳しくはインストールログを確認してください。'
    signature_unverified = 'Varnu Inc. の署名を確認できませんでした。セットアップをもう一度ダウンロードしてください。'
    candidate_release_unavailable = 'インストーラーの製品またはバージョンを確認できませんでした。新しいインストーラーをダウンロードして実行してください。'
    loading = '最新バージョンと規約を取得しています…'
    downloading = 'セットアップをダウンロードしています…'
    foreign_files = 'インストールフォルダーに関係のないファイルがないか確認してください。'
    runtime_missing = 'Microsoft Edge WebView2 ランタイムをインストールしてください。'
    offline = 'インターネット接続を確認して、もう一度お試しください。'
    proxy = 'ネットワーク管理者に {0} の許可を依頼してください。'
    restricted = 'この地域またはネットワークからはダウンロードできません。サービスの提供状況を {0} で確認してください。'
    interrupted = 'ダウンロードが中断されました。再試行すると続きから再開します。'
    integrity = 'ファイルのサイズまたはハッシュが一致しません。もう一度ダウンロードしてください。'
    manifest = 'リリースまたは規約を確認できませんでした。しばらくしてからもう一度お試しください。'
    consentScope = 'この PC へのインストールの同意は、ログイン時のアカウントの同意とは別です。'
    install_busy = 'ほかのインストールが終わるまで待ってから、もう一度お試しください。'
    app_running = 'Kiv Code が開いています。続行するには閉じてください。'
    closeApp = 'Kiv Code を閉じて続行'
    closingApp = 'Kiv Code デスクトップで終了を確認してください。'
    desktop_close_pending = 'Kiv Code デスクトップがまだ開いています。アプリを閉じて、もう一度お試しください。'
    engine_close_failed = 'Kiv Code エンジンを停止できませんでした。エンジンを閉じて、もう一度お試しください。'
    shortcut_conflict = '同じ名前のショートカットがすでにあります。名前を変更して、もう一度お試しください。'
    unsupported_platform = 'Windows 11 x64 でセットアップを実行してください。'
    invalid_install_path = 'Windows のユーザー インストール フォルダーに書き込めるか確認してください。'
    spaceDetail = '空き容量不足。必要 {0} B、空き {1} B。'
    disk_full = 'ディスクの空き容量を増やして、もう一度お試しください。'
    consent_mismatch = 'インストールの同意内容が一致しません。セットアップを開き直して規約を確認してください。'
    package_install_failed = 'Kiv Code をインストールできませんでした。インストーラーをもう一度実行してください。'
    startMenuHint = 'スタート メニューから {0} を開いてください。'
    downloadAgain = 'インストーラーをもう一度ダウンロード'
    invalid_source = 'インストーラーの入手元または検証情報が正しくありません。新しいインストーラーをダウンロードして実行してください。'
    installed_version_unavailable = 'インストール済みのバージョンが見つかりませんでした。必要なバージョンのインストーラーをダウンロードして実行してください。'
  }
  'zh-TW' = [ordered]@{
    title = '安裝 Kiv Code {0}'
    terminal = '終端機版'
    desktop = '桌面應用程式'
    terminalHint = '也可以在新的終端機中輸入 kivcode 開啟。'
    verify = '正在驗證簽章與安裝程式…'
    extract = '正在解壓縮檔案…'
    inspect = '正在檢查檔案…'
    shortcuts = '正在建立捷徑…'
    confirm = '正在確認安裝…'
    done = '安裝完成。'
    current_release = '已安裝。'
    open = '開啟 Kiv Code'
    retry = '再試一次'
    close = '關閉'
    release_cleanup_pending = '先前的檔案將在下次安裝或解除安裝時清除。'
    log = '安裝記錄'
    logHint = '詳細資訊請查看安裝記錄。'
    signature_unverified = '無法驗證 Varnu Inc. 的簽章。請重新下載安裝程式。'
    candidate_release_unavailable = '無法驗證安裝程式的產品或版本。請下載並執行新的安裝程式。'
    loading = '正在取得最新版本與條款…'
    downloading = '正在下載安裝程式…'
    foreign_files = '請檢查安裝資料夾中是否有無關的檔案。'
    runtime_missing = '請安裝 Microsoft Edge WebView2 執行階段。'
    offline = '請檢查網際網路連線，然後再試一次。'
    proxy = '請要求網路管理員允許 {0}。'
    restricted = '此地區或網路無法存取下載。請至 {0} 查看服務提供狀況。'
    interrupted = '下載已中斷。再試一次即可繼續下載。'
    integrity = '檔案大小或雜湊值不符。請重新下載。'
    manifest = '無法驗證版本或條款。請稍後再試。'
    consentScope = '同意在此電腦上安裝與登入時的帳戶同意是分開的。'
    install_busy = '請等候其他安裝完成後再試一次。'
    app_running = 'Kiv Code 正在執行。請關閉後繼續。'
    closeApp = '關閉 Kiv Code 並繼續'
    closingApp = '請在 Kiv Code 桌面版中確認結束。'
    desktop_close_pending = 'Kiv Code 桌面版仍在執行。請關閉應用程式後再試一次。'
    engine_close_failed = '無法停止 Kiv Code 引擎。請關閉引擎後再試一次。'
    shortcut_conflict = '已有相同名稱的捷徑。請重新命名後再試一次。'
    unsupported_platform = '請在 Windows 11 x64 上執行安裝程式。'
    invalid_install_path = '請確認您的 Windows 使用者安裝資料夾可以寫入。'
    spaceDetail = '空間不足。需要 {0} B，可用 {1} B。'
    disk_full = '請釋放磁碟空間，然後再試一次。'
    consent_mismatch = '安裝同意內容不符。請重新開啟安裝程式並檢閱條款。'
    package_install_failed = '無法安裝 Kiv Code。請重新執行安裝程式。'
    startMenuHint = '請從開始功能表開啟 {0}。'
    downloadAgain = '重新下載安裝程式'
    invalid_source = '安裝程式來源或驗證資訊無效。請下載並執行新的安裝程式。'
    installed_version_unavailable = '找不到已安裝的版本。請下載並執行所需版本的安裝程式。'
  }
}

$releaseMessages = @{
  ko = [ordered]@{
    shell_registration_restore_failed = '이전 바로 가기나 앱 등록을 복원하지 못했습니다. 설치 프로그램을 다시 실행하세요.'
    installed_app_conflict = 'Windows 설정의 설치된 앱에서 Kiv Code를 확인하세요. 항목이 없거나 등록 정보가 잘못됐다면 Varnu 지원팀에 문의하세요.'
    older_release = '더 새로운 판이 이미 있습니다. 현재 판을 계속 사용하세요.'
    registration_mismatch = '사용 중인 Kiv Code 판과 Windows에 등록된 판이 다릅니다. 최신 설치 파일을 다시 받아 설치하세요.'
    inactive_release = '활성 설치를 확인할 수 없습니다. 최신 설치 파일을 다시 받아 실행하세요.'
    below_accepted_release = '이전에 동의한 판보다 오래된 설치 파일입니다. 최신 설치 파일을 다시 받아 실행하세요.'
    release_integrity_unconfirmed = '새 설치 파일을 확인할 수 없습니다. Kiv Code 다운로드 페이지에서 다시 받으세요.'
    installed_release_unverified = '기존 판을 확인할 수 없어 복구용으로 보관하지 않았습니다. 새로 설치한 Kiv Code를 여세요.'
    rollback_release_unverified = '이전 판을 확인할 수 없습니다. 필요한 판의 설치 파일을 받아 실행하세요.'
  }
  en = [ordered]@{
    shell_registration_restore_failed = 'Setup could not restore the shortcuts or app registration. Run the installer again.'
    installed_app_conflict = 'Check Kiv Code under Installed apps in Windows Settings. If the entry is missing or incorrect, contact Varnu support.'
    older_release = 'A newer version is installed. Keep using that version.'
    registration_mismatch = 'The version of Kiv Code in use differs from the version registered in Windows. Download the latest installer and reinstall Kiv Code.'
    inactive_release = 'No active installation could be verified. Download and run the latest installer.'
    below_accepted_release = 'This installer is older than the version you accepted. Download and run the latest installer.'
    release_integrity_unconfirmed = 'The new installer could not be verified. Download it again from the Kiv Code download page.'
    installed_release_unverified = 'The previous version could not be verified and was not kept for rollback. Open the newly installed Kiv Code.'
    rollback_release_unverified = 'The previous version could not be verified. Download and run setup for the version you need.'
  }
  ja = [ordered]@{
    shell_registration_restore_failed = 'セットアップでショートカットまたはアプリの登録を復元できませんでした。インストーラーをもう一度実行してください。'
    installed_app_conflict = 'Windows の設定の「インストールされているアプリ」で Kiv Code を確認してください。項目がないか正しくない場合は、Varnu サポートにお問い合わせください。'
    older_release = 'より新しいバージョンがインストールされています。そのバージョンを引き続きお使いください。'
    registration_mismatch = '使用中の Kiv Code のバージョンが Windows に登録されているバージョンと異なります。最新のインストーラーをダウンロードして Kiv Code を再インストールしてください。'
    inactive_release = '有効なインストールを確認できませんでした。最新のインストーラーをダウンロードして実行してください。'
    below_accepted_release = 'このインストーラーは、同意したバージョンより古いものです。最新のインストーラーをダウンロードして実行してください。'
    release_integrity_unconfirmed = '新しいインストーラーを確認できませんでした。Kiv Code のダウンロード ページからもう一度ダウンロードしてください。'
    installed_release_unverified = '以前のバージョンを確認できなかったため、ロールバック用に保持しませんでした。新しくインストールした Kiv Code を開いてください。'
    rollback_release_unverified = '以前のバージョンを確認できませんでした。必要なバージョンのセットアップをダウンロードして実行してください。'
  }
  'zh-TW' = [ordered]@{
    shell_registration_restore_failed = '安裝程式無法還原捷徑或應用程式登錄。請重新執行安裝程式。'
    installed_app_conflict = '請在 Windows 設定的「已安裝的應用程式」中檢查 Kiv Code。如果項目遺失或不正確，請聯絡 Varnu 支援。'
    older_release = '已安裝較新的版本。請繼續使用該版本。'
    registration_mismatch = '使用中的 Kiv Code 版本與 Windows 中登錄的版本不同。請下載最新的安裝程式並重新安裝 Kiv Code。'
    inactive_release = '無法驗證任何使用中的安裝。請下載並執行最新的安裝程式。'
    below_accepted_release = '此安裝程式比您已同意的版本舊。請下載並執行最新的安裝程式。'
    release_integrity_unconfirmed = '無法驗證新的安裝程式。請從 Kiv Code 下載頁面重新下載。'
    installed_release_unverified = '無法驗證先前的版本，因此未保留以供復原。請開啟新安裝的 Kiv Code。'
    rollback_release_unverified = '無法驗證先前的版本。請下載並執行所需版本的安裝程式。'
  }
}

# Palettes; the dark one takes the primary button's colours from the light one.
$styles = @{
  light = @{
    window = '#F5F7FC'; card = '#FFFFFF'; line = '#E1E6F2'; text = '#0E1730'; muted = '#55607A'
    track = '#E1E6F2'; from = '#002768'; to = '#315DB8'; ink = '#FFFFFF'; hover = '#4A78E0'
    fill = '#E6ECF7'; off = '#EDF1F9'; barFrom = '#002768'; barTo = '#4A78E0'; glow = '#FFFFFF'
    link = '#2550A4'; ring = '#4A78E0'; danger = '#A62B2B'
  }
  dark = @{
    window = '#0B1220'; card = '#131C2E'; line = '#24304A'; text = '#E8EDF8'; muted = '#A3AEC6'
    track = '#24304A'; fill = '#24304A'; off = '#141D30'; barFrom = '#FFFFFF'; barTo = '#9DB8FF'
    glow = '#4A78E0'; link = '#9DB8FF'; ring = '#BED0FF'; danger = '#FF9C9C'
  }
}

# A table of names looked up without regard to case. An @{} table would fold its keys by the
# current culture, where a Turkish "I" is no "i".
function New-NameTable($Entries) {
  $table = New-Object 'System.Collections.Generic.Dictionary[string,object]' ([StringComparer]::OrdinalIgnoreCase)
  foreach ($entry in $Entries.GetEnumerator()) { $table[[string]$entry.Key] = $entry.Value }
  return , $table
}

# Progress from the setup log: stages of "payload_progress" and the fixed milestones.
$byteStages = New-NameTable @{
  download = @{ Label = 'downloading'; Start = 0; Span = 65 }
  verify = @{ Label = 'verify'; Start = 65; Span = 10 }
  extract = @{ Label = 'extract'; Start = 75; Span = 15 }
}
$milestones = New-NameTable @{
  archive_verified = @{ Label = 'extract'; Value = 75 }
  candidate_release_verified = @{ Label = 'shortcuts'; Value = 92 }
  shortcuts_installed = @{ Label = 'confirm'; Value = 94 }
  installed_app_registered = @{ Label = 'confirm'; Value = 98 }
}

$busyCodes = @('install_busy', 'app_running', 'desktop_close_pending', 'engine_close_failed')
$releaseIdPattern = '^[0-9a-f]{32}\z'
$versionPattern = '^(0|[1-9][0-9]{0,4})\.(0|[1-9][0-9]{0,4})\.(0|[1-9][0-9]{0,4})\z'
$hostFiles = @('package.json', 'install.ps1', 'bin/kivcode-desktop.exe', 'THIRD-PARTY-NOTICES.md',
  'engine/bin/kivcode.exe', 'engine/SHA256SUMS')

# ---- Setup codes ----------------------------------------------------------------------------

function Get-SetupReasons {
  return @{
    1 = 'package_install_failed'
    2 = 'consent_mismatch'
    10 = 'install_busy'
    11 = 'disk_full'
    12 = 'signature_unverified'
    13 = 'candidate_release_unavailable'
    14 = 'older_release'
    15 = 'installed_app_conflict'
    16 = 'invalid_install_path'
    17 = 'unsupported_platform'
    18 = 'foreign_files'
    19 = 'runtime_missing'
    20 = 'offline'
    21 = 'proxy'
    22 = 'restricted'
    23 = 'interrupted'
    24 = 'integrity'
    25 = 'manifest'
  }
}

# The table name a finer code counts as.
function Get-SetupCodeName([string]$Code) {
  switch -CaseSensitive ($Code) {
    'app_running' { return 'install_busy' }
    'desktop_close_pending' { return 'install_busy' }
    'engine_close_failed' { return 'install_busy' }
    'release_integrity_unconfirmed' { return 'candidate_release_unavailable' }
    'shortcut_conflict' { return 'installed_app_conflict' }
    'below_accepted_release' { return 'older_release' }
    'inactive_release' { return 'older_release' }
    'registration_mismatch' { return 'older_release' }
  }
  return $Code
}

# 0 when a receipt (or a success) is given, else the number of the code's table name, else 1.
function Get-SetupExit($Receipt, [string]$Code) {
  if ($Receipt -is [bool]) {
    if ($Receipt) { return 0 }
  } elseif ($null -ne $Receipt) {
    return 0
  }
  $name = Get-SetupCodeName $Code
  $reasons = Get-SetupReasons
  foreach ($number in $reasons.Keys) {
    if ($reasons[$number] -ceq $name) { return [int]$number }
  }
  return 1
}

# ---- Small helpers --------------------------------------------------------------------------

function ConvertFrom-SetupJson([string]$Text) {
  $serializer = New-Object System.Web.Script.Serialization.JavaScriptSerializer
  $serializer.MaxJsonLength = [int]::MaxValue
  $serializer.RecursionLimit = 256
  return , $serializer.DeserializeObject($Text)
}

function Test-Map($Value) {
  return ($Value -is [System.Collections.Generic.IDictionary[string, object]])
}

# A member of a decoded JSON object, or nothing when the object lacks it.
function Get-Entry($Map, [string]$Key) {
  if ((Test-Map $Map) -and $Map.ContainsKey($Key)) { return , $Map[$Key] }
  return $null
}

function Get-Required($Map, [string]$Key) {
  if (-not ((Test-Map $Map) -and $Map.ContainsKey($Key))) { throw "setup message lacks $Key" }
  return , $Map[$Key]
}

function Test-WholeNumber($Value) {
  return ($Value -is [int] -or $Value -is [long] -or
    ($Value -is [decimal] -and [decimal]::Truncate($Value) -eq $Value))
}

function ConvertTo-Pixel([double]$Value) {
  return [int][Math]::Round($Value, [MidpointRounding]::ToEven)
}

# The exception under PowerShell's wrappers.
function Get-InnerException($Record) {
  $exception = $Record
  if ($Record -is [System.Management.Automation.ErrorRecord]) { $exception = $Record.Exception }
  while (($exception -is [System.Management.Automation.MethodInvocationException] -or
      $exception -is [System.Management.Automation.RuntimeException] -or
      $exception -is [System.Reflection.TargetInvocationException]) -and
    $null -ne $exception.InnerException) {
    $exception = $exception.InnerException
  }
  return $exception
}

# An error that carries a setup code through the checks of the installed release.
function New-SetupCodeError([string]$Code) {
  $exception = New-Object System.InvalidOperationException($Code)
  $exception.Data['SetupCode'] = $Code
  return $exception
}

function Get-SetupErrorCode($Record) {
  $exception = Get-InnerException $Record
  if ($null -ne $exception -and $exception.Data.Contains('SetupCode')) {
    return [string]$exception.Data['SetupCode']
  }
  return ''
}

function Write-InstallEvent([string]$Stage, [string]$Code) {
  [Console]::Error.WriteLine('install.setup ' + $Stage + ' ' + $Code)
}

function Open-SetupPage([string]$Address) {
  if ([string]::IsNullOrEmpty($Address)) { return }
  try { [void][System.Diagnostics.Process]::Start($Address) } catch { }
}

# ---- Language, texts, palette ---------------------------------------------------------------

function Get-SetupLanguage {
  $culture = [System.Globalization.CultureInfo]::CurrentUICulture
  $traditional = [regex]::IsMatch($culture.Name, '^zh-(Hant-)?(TW|HK|MO)\z',
    [System.Text.RegularExpressions.RegexOptions]'IgnoreCase, CultureInvariant')
  if ($traditional) { return 'zh-TW' }
  $code = $culture.TwoLetterISOLanguageName
  if ($code -ceq 'ko' -or $code -ceq 'ja') { return $code }
  return 'en'
}

function Get-InstallReleaseMessages {
  return $releaseMessages[$run.language]
}

function Get-SetupDark {
  try {
    $key = [Microsoft.Win32.Registry]::CurrentUser.OpenSubKey('Software\Microsoft\Windows\CurrentVersion\Themes\Personalize')
    if ($null -eq $key) { return $false }
    try {
      $value = $key.GetValue('AppsUseLightTheme')
      return ($value -is [int] -and $value -eq 0)
    } finally {
      $key.Dispose()
    }
  } catch {
    return $false
  }
}

function Color([string]$Key, $Palette = $null) {
  if ($null -eq $Palette) { $Palette = $run.style }
  return [System.Drawing.ColorTranslator]::FromHtml($Palette[$Key])
}

function New-SetupFont([double]$Size, $Weight = [System.Drawing.FontStyle]::Regular) {
  return New-Object System.Drawing.Font($run.family, [single]$Size, $Weight, [System.Drawing.GraphicsUnit]::Pixel)
}

function Get-SurfaceLabel {
  return $text[[string]$config['surface']]
}

# ---- Display --------------------------------------------------------------------------------

function Initialize-SetupDisplay {
  Add-Type -TypeDefinition $supportSource -Language CSharp -ReferencedAssemblies @('System.Windows.Forms', 'System.Drawing')
  [SetupNative]::SetCurrentProcessExplicitAppUserModelID('Varnu.KivCode.Setup.' + [string]$config['surface'])
  [SetupNative]::EnableDpi()
  [System.Windows.Forms.Application]::EnableVisualStyles()
}

function New-SetupButton([string]$Caption, [bool]$Primary) {
  $button = New-Object SetupButton
  $button.Text = $Caption
  $button.AccessibleName = $Caption
  if ($Primary) {
    $button.From = Color 'from' $styles.light
    $button.To = Color 'to' $styles.light
    $button.Hover = Color 'hover' $styles.light
    $button.Ink = Color 'ink' $styles.light
  } else {
    $button.From = Color 'fill'
    $button.To = Color 'fill'
    $button.Hover = Color 'track'
    $button.Ink = Color 'text'
  }
  $button.OffFill = Color 'off'
  $button.OffInk = Color 'muted'
  $button.Ring = Color 'ring'
  return $button
}

function Add-Part($Control, [int[]]$Bounds, [double]$Size, $Weight = [System.Drawing.FontStyle]::Regular) {
  $ui.form.Controls.Add($Control)
  [void]$ui.layout.Add(@{ Control = $Control; Bounds = $Bounds; Size = $Size; Weight = $Weight })
}

function Add-Label([int[]]$Bounds, [double]$Size, [string]$Caption, [string]$ColorKey, $Weight = [System.Drawing.FontStyle]::Regular) {
  $label = New-Object System.Windows.Forms.Label
  $label.AutoSize = $false
  $label.UseMnemonic = $false
  $label.Text = $Caption
  $label.ForeColor = Color $ColorKey
  $label.BackColor = Color 'card'
  Add-Part $label $Bounds $Size $Weight
  return $label
}

function Add-SetupLink([int[]]$Bounds, [string]$Caption) {
  $link = New-Object System.Windows.Forms.LinkLabel
  $link.AutoSize = $false
  $link.UseMnemonic = $false
  $link.Text = $Caption
  $link.AccessibleName = $Caption
  $link.LinkColor = Color 'link'
  $link.ActiveLinkColor = Color 'link'
  $link.VisitedLinkColor = Color 'link'
  $link.BackColor = Color 'card'
  $link.Visible = $false
  Add-Part $link $Bounds 15
  return $link
}

function Add-Button([int[]]$Bounds, [string]$Caption, [bool]$Primary) {
  $button = New-SetupButton $Caption $Primary
  Add-Part $button $Bounds 16 ([System.Drawing.FontStyle]::Bold)
  return $button
}

function Set-SetupLayout([int]$Dpi) {
  $form = $ui.form
  $area = [System.Windows.Forms.Screen]::FromControl($form).WorkingArea
  $unit = [Math]::Min($Dpi / 96.0, [Math]::Min(($area.Width - 24) / 720.0, ($area.Height - 72) / 420.0))
  $form.SuspendLayout()
  foreach ($entry in $ui.layout) {
    $b = $entry.Bounds
    $entry.Control.Bounds = New-Object System.Drawing.Rectangle((ConvertTo-Pixel ($b[0] * $unit)),
      (ConvertTo-Pixel ($b[1] * $unit)), (ConvertTo-Pixel ($b[2] * $unit)), (ConvertTo-Pixel ($b[3] * $unit)))
    $old = $entry.Control.Font
    $entry.Control.Font = New-SetupFont ($entry.Size * $unit) $entry.Weight
    if ($null -ne $old -and -not [object]::ReferenceEquals($old, $form.Font)) { $old.Dispose() }
  }
  $ui.primary.Unit = [single]$unit
  $ui.close.Unit = [single]$unit
  $form.Unit = [single]$unit
  $edge = ConvertTo-Pixel (28 * $unit)
  $form.Card = New-Object System.Drawing.Rectangle($edge, $edge, (ConvertTo-Pixel (664 * $unit)), (ConvertTo-Pixel (290 * $unit)))
  $oldImage = $ui.logo.Image
  $ui.logo.Image = [SetupNative]::Scale($ui.art, $ui.logo.Width)
  if ($null -ne $oldImage) { $oldImage.Dispose() }
  $form.ResumeLayout()
  $wanted = New-Object System.Drawing.Size((ConvertTo-Pixel (720 * $unit)), (ConvertTo-Pixel (420 * $unit)))
  $form.ClientSize = $wanted
  $got = $form.ClientSize
  $form.Size = New-Object System.Drawing.Size(($form.Width + $wanted.Width - $got.Width), ($form.Height + $wanted.Height - $got.Height))
  $big = [SetupNative]::LoadIcon($run.exe, (ConvertTo-Pixel (32 * $Dpi / 96.0)))
  [void]$ui.icons.Add($big)
  $small = [SetupNative]::LoadIcon($run.exe, (ConvertTo-Pixel (16 * $Dpi / 96.0)))
  [void]$ui.icons.Add($small)
  [SetupNative]::SetWindowIcon($form, $big, $true)
  [SetupNative]::SetWindowIcon($form, $small, $false)
  $form.Invalidate($true)
}

function Set-Progress([string]$Label, [int]$Value) {
  if ($Value -lt $ui.bar.Value) { return }
  $caption = $text[$Label]
  $ui.status.Text = $caption
  $ui.bar.AccessibleName = $caption
  $ui.bar.Value = $Value
  $ui.percent.Text = [string]$Value + '%'
}

function Set-BarColor([string]$From, [string]$To) {
  $ui.bar.From = Color $From
  $ui.bar.To = Color $To
  $ui.bar.Invalidate()
}

function Set-SetupTitle {
  $ui.heading.Text = $text['title'] -f [string]$config['version']
  $ui.form.Text = $ui.heading.Text + ' · ' + (Get-SurfaceLabel)
}

function New-SetupWindow {
  $form = New-Object SetupForm
  $form.AutoScaleMode = [System.Windows.Forms.AutoScaleMode]::None
  $form.StartPosition = [System.Windows.Forms.FormStartPosition]::Manual
  $form.FormBorderStyle = [System.Windows.Forms.FormBorderStyle]::FixedDialog
  $form.MinimizeBox = $false
  $form.MaximizeBox = $false
  $form.BackColor = Color 'window'
  $form.ForeColor = Color 'text'
  $form.CardColor = Color 'card'
  $form.LineColor = Color 'line'
  $ui.form = $form

  $logo = New-Object System.Windows.Forms.PictureBox
  $logo.BackColor = Color 'card'
  Add-Part $logo @(60, 58, 96, 96) 16
  $ui.logo = $logo
  $ui.heading = Add-Label @(178, 66, 490, 42) 27 '' 'text' ([System.Drawing.FontStyle]::Bold)
  [void](Add-Label @(180, 112, 488, 28) 16 ((Get-SurfaceLabel) + ' · ' + $publisher) 'muted')
  $ui.status = Add-Label @(58, 167, 496, 55) 15 $text['verify'] 'text'
  $ui.status.TextAlign = [System.Drawing.ContentAlignment]::BottomLeft
  $ui.percent = Add-Label @(554, 172, 108, 54) 30 '0%' 'link' ([System.Drawing.FontStyle]::Bold)
  $ui.percent.TextAlign = [System.Drawing.ContentAlignment]::BottomRight
  $bar = New-Object SetupBar
  $bar.Minimum = 0
  $bar.Maximum = 100
  $bar.BackColor = Color 'card'
  $bar.Track = Color 'track'
  $bar.Glow = Color 'glow'
  $bar.AccessibleName = $text['verify']
  Add-Part $bar @(60, 232, 600, 12) 16
  $ui.bar = $bar
  $ui.logLink = Add-SetupLink @(58, 254, 290, 24) $text['log']
  $ui.downloadLink = Add-SetupLink @(358, 254, 302, 24) $text['downloadAgain']
  $ui.hint = Add-Label @(58, 280, 602, 38) 14 '' 'muted'
  $ui.primary = Add-Button @(270, 338, 286, 54) $text['open'] $true
  $ui.close = Add-Button @(560, 338, 136, 54) $text['close'] $false
  $form.AcceptButton = $ui.primary
  $form.CancelButton = $ui.close
  Set-SetupTitle
}

function Show-SetupWindow {
  $form = $ui.form
  $form.Icon = $ui.artIcon
  $area = [System.Windows.Forms.Screen]::FromPoint([System.Windows.Forms.Cursor]::Position).WorkingArea
  $form.Location = $area.Location
  $form.CreateControl()
  Set-SetupLayout ([SetupNative]::Dpi($form))
  $left = $area.Left + [Math]::Max(0, (ConvertTo-Pixel (($area.Width - $form.Width) / 2.0)))
  $top = $area.Top + [Math]::Max(0, (ConvertTo-Pixel (($area.Height - $form.Height) / 2.0)))
  $form.Location = New-Object System.Drawing.Point($left, $top)
  if ($run.dark) { [SetupNative]::DarkCaption($form) }
  $form.add_MonitorDpi({ param([int]$NewDpi) Set-SetupLayout $NewDpi })
  [void]$form.ShowDialog()
}

# ---- Publisher, signals, setup log ----------------------------------------------------------

function Test-KivPublisher([string]$Path) {
  try {
    if ([string]::IsNullOrEmpty($Path)) { return $false }
    $signature = Get-AuthenticodeSignature -LiteralPath $Path
    if ($signature.Status -ne [System.Management.Automation.SignatureStatus]::Valid) { return $false }
    if ($null -eq $signature.TimeStamperCertificate -or $null -eq $signature.SignerCertificate) { return $false }
    $name = $signature.SignerCertificate.GetNameInfo([System.Security.Cryptography.X509Certificates.X509NameType]::SimpleName, $false)
    return [string]::Equals($name, $publisher, [StringComparison]::Ordinal)
  } catch {
    return $false
  }
}

function Send-SetupSignal([byte]$Value) {
  $run.output.WriteByte($Value)
  $run.output.Flush()
}

function Open-SharedRead([string]$Path) {
  $share = [System.IO.FileShare]::ReadWrite -bor [System.IO.FileShare]::Delete
  return New-Object System.IO.FileStream($Path, [System.IO.FileMode]::Open, [System.IO.FileAccess]::Read, $share)
}

function Test-SetupLog([string]$Path) {
  if ([string]::IsNullOrEmpty($Path)) { return $false }
  try {
    if ([System.IO.Directory]::Exists($Path)) { return $false }
    $info = New-Object System.IO.FileInfo($Path)
    if ($info.Exists -and ($info.Attributes -band [System.IO.FileAttributes]::ReparsePoint)) { return $false }
    $stream = Open-SharedRead $Path
    try {
      return ($stream.ReadByte() -ge 0)
    } finally {
      $stream.Dispose()
    }
  } catch {
    return $false
  }
}

# The last 16 KiB of the setup log as lines; nothing when it cannot be read this time.
function Read-LogTail([string]$Path) {
  try {
    $stream = Open-SharedRead $Path
    try {
      $start = [Math]::Max([long]0, $stream.Length - 16384)
      [void]$stream.Seek($start, [System.IO.SeekOrigin]::Begin)
      $reader = New-Object System.IO.StreamReader($stream, (New-Object System.Text.UTF8Encoding($false)), $false)
      $content = $reader.ReadToEnd()
    } finally {
      $stream.Dispose()
    }
    return , ([regex]::Split($content, '\r?\n'))
  } catch {
    if ((Get-InnerException $_) -is [UnauthorizedAccessException]) { $state.logReadFailed = $true }
    return $null
  }
}

function Read-InstallProgress {
  if ([string]::IsNullOrEmpty($state.log) -or -not [System.IO.File]::Exists($state.log)) { return }
  $lines = Read-LogTail $state.log
  if ($null -eq $lines) { return }
  foreach ($line in $lines) {
    if (-not ($line.StartsWith('{') -and $line.EndsWith('}'))) { continue }
    try {
      $entry = ConvertFrom-SetupJson $line
    } catch {
      $state.logReadFailed = $true
      continue
    }
    if (-not (Test-Map $entry)) { $state.logReadFailed = $true; continue }
    if ((Get-Entry $entry 'event') -isnot [string] -or $entry['event'] -cne 'install.package') { continue }
    $code = Get-Entry $entry 'code'
    if ($code -isnot [string]) { continue }
    if ($code -ceq 'payload_progress') {
      $stage = Get-Entry $entry 'stage'
      $bytes = Get-Entry $entry 'bytes'
      $total = Get-Entry $entry 'total'
      if ($stage -is [string] -and $byteStages.ContainsKey($stage) -and (Test-WholeNumber $bytes) -and
        (Test-WholeNumber $total) -and $total -gt 0) {
        $step = $byteStages[$stage]
        $label = $step.Label
        if ($label -ceq 'extract' -and $bytes -ge $total) { $label = 'inspect' }
        $share = [Math]::Min([double]1, [double]$bytes / [double]$total)
        Set-Progress $label ($step.Start + [int][Math]::Floor($step.Span * $share))
      }
    }
    if ($milestones.ContainsKey($code)) {
      Set-Progress $milestones[$code].Label $milestones[$code].Value
    }
  }
}

# ---- Flow -----------------------------------------------------------------------------------

function Start-Setup([bool]$CloseRequest = $false) {
  $state.busy = $true
  $state.success = $false
  $state.finished = $false
  $state.code = ''
  if (-not $state.awaitingDownload) { $state.log = '' }
  $state.logReadFailed = $false

  $ui.bar.Value = 0
  Set-Progress 'verify' 0
  $ui.hint.Text = ''
  $ui.logLink.Visible = $false
  $ui.downloadLink.Visible = $false
  Set-BarColor 'barFrom' 'barTo'
  $ui.bar.Working = $true
  $ui.primary.Text = $text['open']
  $ui.primary.AccessibleName = $text['open']
  $ui.primary.Enabled = $false
  $ui.close.Enabled = $false

  if ($state.awaitingDownload) {
    $state.code = [string](Get-DesktopBlock $CloseRequest)
    if ($state.code.Length -gt 0) {
      Finish-Setup
      return
    }
    if ($null -ne $state.closing) {
      $ui.status.Text = $text['closingApp']
      $ui.bar.AccessibleName = $text['closingApp']
      $ui.timer.Start()
      return
    }
  }
  if ($run.verdict -ceq 'bootstrap') {
    if ($state.awaitingDownload) {
      $state.awaitingDownload = $false
      Set-Progress 'downloading' 0
      Send-SetupSignal $DialogSignal.Go
    } else {
      $state.accepted = $false
      Set-Progress 'loading' 0
      if ($run.language -ceq 'ko') {
        Send-SetupSignal $DialogSignal.Korean
      } else {
        Send-SetupSignal $DialogSignal.Other
      }
    }
    $state.pending = [SetupNative]::ReadReply()
    $ui.timer.Start()
    return
  }
  $state.code = 'signature_unverified'
  Finish-Setup
}

function Receive-SetupReply {
  $pending = $state.pending
  if ($null -eq $pending -or -not $pending.IsCompleted) { return }
  $ui.timer.Stop()
  $state.pending = $null
  try {
    if ($pending.IsFaulted) { throw 'setup input unreadable' }
    $line = $pending.Result
    if ($null -eq $line) { throw 'setup input ended' }
    $message = ConvertFrom-SetupJson ([System.Text.Encoding]::UTF8.GetString([Convert]::FromBase64String($line)))
    if (-not (Test-Map $message)) { throw 'setup message is not an object' }

    if ($message.ContainsKey('exit')) {
      $exitValue = $message['exit']
      if (-not (Test-WholeNumber $exitValue) -or $exitValue -lt 0 -or $exitValue -gt 255) { throw 'setup reply exit' }
      $exit = [int]$exitValue
      [void]$text.Remove('space')
      $space = Get-Entry $message 'space'
      if ($exit -eq 11 -and $null -ne $space) {
        if ($space -isnot [System.Collections.IList] -or $space.Count -ne 2) { throw 'setup reply space' }
        $text['space'] = @([uint64]$space[0], [uint64]$space[1])
      }
      $receipt = Get-Entry $message 'receipt'
      if ($null -ne $receipt -and -not ((Test-Map $receipt) -and
          (Get-Entry $receipt 'AlreadyInstalled') -is [bool] -and (Get-Entry $receipt 'CleanupPending') -is [bool])) {
        throw 'setup reply receipt'
      }
      $code = Get-Entry $message 'code'
      if ($null -ne $code) {
        if ($code -isnot [string]) { throw 'setup reply code' }
        $floorStop = ($code -ceq 'below_accepted_release' -and $null -eq $receipt)
        if (-not ($state.accepted -or $floorStop)) { throw 'setup reply before consent' }
        if ((Get-SetupExit $receipt $code) -ne $exit) { throw 'setup reply exit and code disagree' }
        $state.code = $code
        Finish-Setup $receipt
        return
      }
      $reasons = Get-SetupReasons
      $state.code = ''
      if ($reasons.ContainsKey($exit)) { $state.code = $reasons[$exit] }
      if ($state.code -ceq 'older_release') { $state.code = [string](Get-SetupFloorReason) }
      Finish-Setup
      return
    }

    if ($state.accepted) { throw 'second offer' }
    $version = Get-Required $message 'version'
    $documents = Get-Required $message 'documents'
    $required = Get-Required $message 'required'
    $log = Get-Required $message 'log'
    if ($version -isnot [string] -or $version.Length -eq 0) { throw 'offer without version' }
    if (-not (Test-Map $documents)) { throw 'offer without documents' }
    if ($required -isnot [string] -or $log -isnot [string]) { throw 'offer without requirement or log' }
    $config['version'] = $version
    $config['documents'] = $documents
    Set-SetupTitle
    if ($required -cne 'neither') {
      if (-not (Show-InstallConsent $required)) {
        $state.busy = $false
        $state.cancelled = $true
        $ui.form.Close()
        return
      }
    }
    $state.accepted = $true
    $state.log = $log
    $state.awaitingDownload = $true
    Start-Setup
  } catch {
    $state.code = 'package_install_failed'
    Finish-Setup
  }
}

function Finish-Setup($Receipt = $null) {
  if ($null -eq $Receipt -and $busyCodes -ccontains $state.code) {
    [Console]::Error.WriteLine('install.setup return ' + $state.code)
  }
  $view = Get-SetupResultView $Receipt $state.code $state.log $state.logReadFailed
  $state.success = ($null -ne $Receipt)
  $state.busy = $false
  $state.finished = $true
  $ui.bar.Working = $false
  if ($state.success) {
    Set-Progress $view.Label 100
  } else {
    Set-BarColor 'danger' 'danger'
  }
  $ui.status.Text = $view.Status
  $ui.hint.Text = $view.Hint
  $ui.logLink.Visible = $view.ShowLog
  $ui.downloadLink.Tag = $view.Download
  $ui.downloadLink.Visible = ($view.Download.Length -gt 0)
  $ui.bar.AccessibleName = $view.Status
  $ui.primary.Text = $view.Primary
  $ui.primary.AccessibleName = $view.Primary
  $ui.close.Enabled = $true
  $ui.primary.Enabled = $true
  [void]$ui.primary.Focus()
}

function Resume-Setup {
  if ($state.awaitingDownload) {
    Start-Setup
    return
  }
  if ($run.verdict -cne 'bootstrap') {
    Open-SetupPage ([string]$config['download_url'])
    return
  }
  try {
    $start = New-Object System.Diagnostics.ProcessStartInfo($run.exe)
    $start.UseShellExecute = $true
    [void][System.Diagnostics.Process]::Start($start)
  } catch {
    $ui.hint.Text = $text['package_install_failed']
    return
  }
  $ui.form.Close()
}

function Invoke-SetupPrimary {
  if (-not $state.finished) { return }
  if ($state.success) {
    $shortcut = [string]$config['shortcut']
    $link = [System.IO.Path]::Combine([Environment]::GetFolderPath('Programs'), $shortcut + '.lnk')
    try {
      if (-not [System.IO.File]::Exists($link)) { throw 'no shortcut' }
      [void][System.Diagnostics.Process]::Start($link)
    } catch {
      $ui.hint.Text = $text['startMenuHint'] -f $shortcut
      return
    }
    $ui.form.Close()
    return
  }
  if ($state.awaitingDownload -and $state.code -ceq 'app_running' -and [string]$config['surface'] -ceq 'desktop') {
    Start-Setup $true
  } else {
    Resume-Setup
  }
}

function Open-SetupLog {
  if (Test-SetupLog $state.log) {
    try {
      $notepad = [System.IO.Path]::Combine([Environment]::SystemDirectory, 'notepad.exe')
      [void][System.Diagnostics.Process]::Start($notepad, '"' + $state.log + '"')
      return
    } catch {
      [Console]::Error.WriteLine('setup_progress_unavailable')
    }
  }
  $ui.logLink.Visible = $false
  $ui.hint.Text = ''
}

function Invoke-SetupTick {
  if ($null -ne $state.closing) {
    Wait-DesktopClose
    return
  }
  Read-InstallProgress
  Receive-SetupReply
}

# Runs a handler of the main window. An error ends the step with the install-failed result: one
# left to the window would keep it busy, with no way to close it, and show no result.
function Invoke-SetupHandler([scriptblock]$Action) {
  try {
    & $Action
  } catch {
    $ui.timer.Stop()
    $state.code = 'package_install_failed'
    try {
      Finish-Setup
    } catch {
      $state.busy = $false
      $state.finished = $true
      $ui.close.Enabled = $true
    }
  }
}

function Get-DialogExit {
  if ($state.cancelled -or $state.awaitingDownload) { return $DialogExit.Cancelled }
  if (-not $state.finished) { return $DialogExit.NoResult }
  return (Get-SetupExit $state.success $state.code)
}

# ---- Result views ---------------------------------------------------------------------------

function Get-SetupResultView($Receipt, [string]$Code, [string]$LogPath = '', [bool]$LogReadFailed = $false) {
  $view = [ordered]@{ Label = ''; Status = ''; Hint = ''; ShowLog = $false; Download = ''; Primary = '' }
  $surface = [string]$config['surface']
  if ($null -ne $Receipt) {
    $view.Label = 'done'
    if ((Get-Entry $Receipt 'AlreadyInstalled') -eq $true) { $view.Label = 'current_release' }
    if ($surface -ceq 'terminal') {
      $launch = $text['terminalHint']
    } else {
      $launch = $text['startMenuHint'] -f [string]$config['shortcut']
    }
    $view.Status = $text[$view.Label] + "`r`n" + $launch
    $notes = New-Object System.Collections.Generic.List[string]
    if ($Code -ceq 'installed_release_unverified') { $notes.Add($text['installed_release_unverified']) }
    if ((Get-Entry $Receipt 'CleanupPending') -eq $true) { $notes.Add($text['release_cleanup_pending']) }
    $view.Hint = [string]::Join(' ', $notes)
    $view.Primary = $text['open']
    return [pscustomobject]$view
  }
  $view.Label = 'package_install_failed'
  if ($Code.Length -gt 0 -and $text.ContainsKey($Code) -and $text[$Code] -is [string]) { $view.Label = $Code }
  if ($view.Label -ceq 'app_running' -and $surface -ceq 'desktop') {
    $view.Status = $text['app_running']
    $view.Primary = $text['closeApp']
    return [pscustomobject]$view
  }
  $view.ShowLog = (-not $LogReadFailed -and $LogPath.Length -gt 0 -and (Test-SetupLog $LogPath))
  if ($view.ShowLog) { $view.Hint = $text['logHint'] }
  if ($view.Label -cne 'installed_app_conflict') { $view.Download = [string]$config['download_url'] }
  $view.Status = $text[$view.Label]
  if ($view.Label -ceq 'disk_full' -and $text.ContainsKey('space')) {
    $invariant = [System.Globalization.CultureInfo]::InvariantCulture
    $view.Status = $text['spaceDetail'] -f $text['space'][0].ToString($invariant), $text['space'][1].ToString($invariant)
  }
  $view.Primary = $text['retry']
  return [pscustomobject]$view
}

# ---- Consent window -------------------------------------------------------------------------

function New-SetupDialog([string]$Title, $Location) {
  $dialog = New-Object SetupForm
  $dialog.AutoScaleMode = [System.Windows.Forms.AutoScaleMode]::None
  $dialog.StartPosition = [System.Windows.Forms.FormStartPosition]::Manual
  $dialog.Location = $Location
  $dialog.Text = $Title
  $dialog.Icon = $ui.artIcon
  $dialog.BackColor = Color 'window'
  $dialog.ForeColor = Color 'text'
  $dialog.MinimizeBox = $false
  return $dialog
}

function New-ConsentReader([string]$Name, [string]$Body) {
  $reader = New-Object System.Windows.Forms.TextBox
  $reader.Multiline = $true
  $reader.ReadOnly = $true
  $reader.ScrollBars = [System.Windows.Forms.ScrollBars]::Vertical
  $reader.BorderStyle = [System.Windows.Forms.BorderStyle]::None
  $reader.AccessibleName = $Name
  $reader.ForeColor = Color 'text'
  $reader.BackColor = Color 'card'
  $reader.Text = [regex]::Replace($Body, '\r?\n', "`r`n")
  if ($run.dark) {
    $reader.add_HandleCreated({ param($source, $e) [SetupNative]::DarkReader($source) })
  }
  return $reader
}

function New-ConsentLink([string]$Label, [string]$Url) {
  $link = New-Object System.Windows.Forms.LinkLabel
  $link.AutoSize = $false
  $link.UseMnemonic = $false
  $link.Text = $Label
  $link.AccessibleName = $Label
  $link.LinkColor = Color 'link'
  $link.ActiveLinkColor = Color 'link'
  $link.VisitedLinkColor = Color 'link'
  if (-not [string]::IsNullOrEmpty($Url)) {
    $link.Tag = $Url
    $link.add_LinkClicked({ param($source, $e) Open-SetupPage ([string]$source.Tag) })
  }
  return $link
}

function New-ConsentBox([string]$Label) {
  $box = New-Object System.Windows.Forms.CheckBox
  $box.AutoSize = $false
  $box.UseMnemonic = $false
  $box.Text = $Label
  $box.AccessibleName = $Label
  return $box
}

# Korean paragraphs first for the Korean interface; every break stays where it was.
function Get-LicenseDisplay([string]$Body, [string]$Language) {
  if ($Language -cne 'ko') { return $Body }
  $pieces = [regex]::Split($Body, '(\r?\n\r?\n)')
  $korean = New-Object System.Collections.Generic.List[string]
  $other = New-Object System.Collections.Generic.List[string]
  for ($i = 0; $i -lt $pieces.Length; $i += 2) {
    if ($pieces[$i] -cmatch '^(#+\s*)?[\uAC00-\uD7A3]') {
      $korean.Add($pieces[$i])
    } else {
      $other.Add($pieces[$i])
    }
  }
  if ($korean.Count -eq 0) { return $Body }
  $korean.AddRange($other)
  $joined = New-Object System.Text.StringBuilder
  for ($i = 0; $i -lt $korean.Count; $i++) {
    [void]$joined.Append($korean[$i])
    if (2 * $i + 1 -lt $pieces.Length) { [void]$joined.Append($pieces[2 * $i + 1]) }
  }
  return $joined.ToString()
}

function Get-ConsentFit([int]$Dpi, [int]$Available, [int[]]$Heights, [int]$Readers, [int]$Pad) {
  $unit = $Dpi / 96.0
  $gap = ConvertTo-Pixel (8 * $unit)
  $mark = ConvertTo-Pixel (40 * $unit)
  $actions = ConvertTo-Pixel (48 * $unit)
  $sum = 0
  foreach ($height in $Heights) { $sum += $height }
  $fixed = 2 * $Pad + $mark + $actions + ($Heights.Count + $Readers + 1) * $gap + $sum
  $reader = 0
  if ($Readers -gt 0) {
    $preferred = ConvertTo-Pixel (184 * $unit)
    $minimum = ConvertTo-Pixel (40 * $unit)
    $share = [int][Math]::Floor(($Available - $fixed) / [double]$Readers)
    $reader = [Math]::Max($minimum, [Math]::Min($preferred, $share))
  }
  $needed = $fixed + $Readers * $reader
  return [pscustomobject]@{
    Gap = $gap; Mark = $mark; Actions = $actions; Reader = $reader; Needed = $needed
    Client = [Math]::Min($Available, $needed); Scroll = ($needed -gt $Available)
  }
}

function Set-DialogBounds($Window, $Area, [int]$Width, [int]$Height) {
  $left = $Area.Left + (ConvertTo-Pixel (($Area.Width - $Width) / 2.0))
  $top = $Area.Top + (ConvertTo-Pixel (($Area.Height - $Height) / 2.0))
  $Window.Bounds = New-Object System.Drawing.Rectangle($left, $top, $Width, $Height)
  if ($run.dark) { [SetupNative]::DarkCaption($Window) }
}

function Set-ConsentLayout($Consent, [int]$Dpi) {
  $dialog = $Consent.Dialog
  $panel = $Consent.Panel
  $area = [System.Windows.Forms.Screen]::FromControl($dialog).WorkingArea
  $frameWidth = $dialog.Width - $dialog.ClientSize.Width
  $frameHeight = $dialog.Height - $dialog.ClientSize.Height
  $unit = $Dpi / 96.0
  $clientWidth = [Math]::Min($area.Width - $frameWidth, (ConvertTo-Pixel (660 * $unit)))
  $available = $area.Height - $frameHeight
  $pad = ConvertTo-Pixel (18 * $unit)
  $inner = $clientWidth - 2 * $pad

  $panel.SuspendLayout()
  $panel.AutoScroll = $false
  $dialog.Font = New-SetupFont (14 * $unit)
  if ($null -ne $Consent.Font) { $Consent.Font.Dispose() }
  $Consent.Font = $dialog.Font

  $heights = New-Object System.Collections.Generic.List[int]
  $readers = 0
  foreach ($row in $Consent.Rows) {
    if ($row.Kind -ceq 'reader') { $readers++; continue }
    if ($row.Kind -ceq 'logo' -or $row.Kind -ceq 'actions') { continue }
    $row.Height = $row.Control.GetPreferredSize((New-Object System.Drawing.Size($inner, 0))).Height
    $heights.Add($row.Height)
  }
  $fit = Get-ConsentFit $Dpi $available $heights.ToArray() $readers $pad
  Set-DialogBounds $dialog $area ($clientWidth + $frameWidth) ($fit.Client + $frameHeight)
  if ($fit.Scroll) { $inner -= [System.Windows.Forms.SystemInformation]::VerticalScrollBarWidth }

  $top = $pad
  foreach ($row in $Consent.Rows) {
    $width = $inner
    switch ($row.Kind) {
      'logo' { $height = $fit.Mark; $width = $fit.Mark }
      'reader' { $height = $fit.Reader }
      'actions' { $height = $fit.Actions }
      default { $height = $row.Height }
    }
    $row.Control.Bounds = New-Object System.Drawing.Rectangle($pad, $top, $width, $height)
    $top += $height + $fit.Gap
  }
  $cancelWidth = [Math]::Min((ConvertTo-Pixel (120 * $unit)), (ConvertTo-Pixel ($inner / 3.0)))
  $installWidth = [Math]::Min((ConvertTo-Pixel (210 * $unit)), $inner - $cancelWidth)
  $Consent.Cancel.Unit = [single]$unit
  $Consent.Install.Unit = [single]$unit
  $Consent.Cancel.Bounds = New-Object System.Drawing.Rectangle(($inner - $cancelWidth), 0, $cancelWidth, $fit.Actions)
  $Consent.Install.Bounds = New-Object System.Drawing.Rectangle(($inner - $cancelWidth - $installWidth), 0, $installWidth, $fit.Actions)
  $panel.AutoScrollMinSize = New-Object System.Drawing.Size(0, $fit.Needed)
  $panel.AutoScroll = $fit.Scroll
  $panel.ResumeLayout()
}

function Set-NoticeLayout($Notice, [int]$Dpi) {
  $window = $Notice.Dialog
  $unit = $Dpi / 96.0
  $old = $Notice.Font
  $window.Font = New-SetupFont (15 * $unit)
  $Notice.Font = $window.Font
  if ($null -ne $old) { $old.Dispose() }
  $margin = ConvertTo-Pixel (18 * $unit)
  $window.Padding = New-Object System.Windows.Forms.Padding($margin)
  $area = [System.Windows.Forms.Screen]::FromControl($window).WorkingArea
  $width = [Math]::Min($area.Width, (ConvertTo-Pixel (1000 * $unit)))
  $height = [Math]::Min($area.Height, (ConvertTo-Pixel (780 * $unit)))
  Set-DialogBounds $window $area $width $height
}

function Show-SetupNotices($Owner) {
  $window = New-SetupDialog $consentText['notices'] $Owner.Location
  $notice = @{ Dialog = $window; Font = $null }
  try {
    $body = Get-Entry $config['documents'] 'notices'
    $reader = New-ConsentReader $consentText['notices'] ([string]$body)
    $reader.Dock = [System.Windows.Forms.DockStyle]::Fill
    $window.Controls.Add($reader)
    $window.CreateControl()
    Set-NoticeLayout $notice ([SetupNative]::Dpi($window))
    $window.add_MonitorDpi({ param([int]$NewDpi) Set-NoticeLayout $notice $NewDpi })
    [void]$window.ShowDialog($Owner)
  } finally {
    $window.Dispose()
    if ($null -ne $notice.Font) { $notice.Font.Dispose() }
  }
}

# Install is enabled exactly when there are document boxes and every one is checked.
function Update-ConsentBoxes($Consent) {
  $every = ($Consent.Boxes.Count -gt 0)
  foreach ($box in $Consent.Boxes) {
    if (-not $box.Checked) { $every = $false }
  }
  $Consent.Install.Enabled = $every
  if ($Consent.Updating -or $Consent.All.Checked -eq $Consent.Install.Enabled) { return }
  $Consent.Updating = $true
  try {
    $Consent.All.Checked = $Consent.Install.Enabled
  } finally {
    $Consent.Updating = $false
  }
}

function Set-ConsentAll($Consent) {
  if ($Consent.Updating) { return }
  $Consent.Updating = $true
  try {
    foreach ($box in $Consent.Boxes) { $box.Checked = $Consent.All.Checked }
  } finally {
    $Consent.Updating = $false
  }
  Update-ConsentBoxes $Consent
}

function Show-InstallConsent([string]$Required) {
  $documents = $config['documents']
  $language = 'en'
  if ($run.language -ceq 'ko') { $language = 'ko' }
  $area = [System.Windows.Forms.Screen]::FromPoint([System.Windows.Forms.Cursor]::Position).WorkingArea
  $dialog = New-SetupDialog $ui.form.Text $area.Location
  $dialog.FormBorderStyle = [System.Windows.Forms.FormBorderStyle]::FixedDialog
  $dialog.MaximizeBox = $false
  $logoImage = $null
  $consent = @{
    Dialog = $dialog; Rows = New-Object System.Collections.ArrayList
    Boxes = New-Object System.Collections.ArrayList; Updating = $false; Font = $null
  }
  try {
    $needLicense = ($Required -ceq 'license' -or $Required -ceq 'both')
    $needTerms = ($Required -ceq 'terms' -or $Required -ceq 'both')
    $links = Get-Required (Get-Required $documents 'links') $language
    $privacyUrl = [string](Get-Required $links 'privacy')
    $termsUrl = ''
    if ($needTerms) { $termsUrl = [string](Get-Required $links 'terms') }
    $license = ''
    if ($needLicense) { $license = [string](Get-Required $documents 'license') }

    $panel = New-Object System.Windows.Forms.Panel
    $panel.Dock = [System.Windows.Forms.DockStyle]::Fill
    $panel.BackColor = Color 'window'
    $panel.ForeColor = Color 'text'
    $dialog.Controls.Add($panel)
    $consent.Panel = $panel
    $add = {
      param($Control, [string]$Kind)
      $panel.Controls.Add($Control)
      [void]$consent.Rows.Add(@{ Control = $Control; Kind = $Kind; Height = 0 })
    }

    $logo = New-Object System.Windows.Forms.PictureBox
    $logoImage = New-Object System.Drawing.Bitmap($ui.art)
    $logo.Image = $logoImage
    $logo.SizeMode = [System.Windows.Forms.PictureBoxSizeMode]::Zoom
    & $add $logo 'logo'
    $heading = New-Object System.Windows.Forms.Label
    $heading.AutoSize = $false
    $heading.UseMnemonic = $false
    $heading.Text = $consentText['intro'] + "`r`n" + $text['consentScope']
    & $add $heading 'row'
    $all = New-ConsentBox $consentText['all']
    $consent.All = $all
    & $add $all 'row'
    if ($needLicense) {
      & $add (New-ConsentReader $consentText['license'] (Get-LicenseDisplay $license $run.language)) 'reader'
      $box = New-ConsentBox $consentText['license']
      [void]$consent.Boxes.Add($box)
      & $add $box 'row'
    }
    if ($needTerms) {
      $terms = Get-Entry $documents 'terms'
      if ($null -ne $terms) { & $add (New-ConsentReader $consentText['terms'] ([string]$terms)) 'reader' }
      & $add (New-ConsentLink $consentText['readTerms'] $termsUrl) 'row'
      $box = New-ConsentBox $consentText['terms']
      [void]$consent.Boxes.Add($box)
      & $add $box 'row'
    }
    & $add (New-ConsentLink $consentText['privacy'] $privacyUrl) 'row'
    $noticesLink = New-ConsentLink $consentText['notices'] ''
    $noticesLink.add_LinkClicked({ try { Show-SetupNotices $dialog } catch { } })
    & $add $noticesLink 'row'

    $actions = New-Object System.Windows.Forms.Panel
    $actions.BackColor = Color 'window'
    $install = New-SetupButton $consentText['install'] $true
    $install.DialogResult = [System.Windows.Forms.DialogResult]::OK
    $install.Enabled = $false
    $cancel = New-SetupButton $consentText['cancel'] $false
    $cancel.DialogResult = [System.Windows.Forms.DialogResult]::Cancel
    $actions.Controls.Add($install)
    $actions.Controls.Add($cancel)
    $consent.Install = $install
    $consent.Cancel = $cancel
    & $add $actions 'actions'
    $dialog.AcceptButton = $install
    $dialog.CancelButton = $cancel

    $dialog.CreateControl()
    Set-ConsentLayout $consent ([SetupNative]::Dpi($dialog))
    $dialog.add_MonitorDpi({ param([int]$NewDpi) Set-ConsentLayout $consent $NewDpi })
    $all.add_CheckedChanged({ Set-ConsentAll $consent })
    foreach ($documentBox in $consent.Boxes) {
      $documentBox.add_CheckedChanged({ Update-ConsentBoxes $consent })
    }
    $result = $dialog.ShowDialog()
    return ($result -eq [System.Windows.Forms.DialogResult]::OK -and $install.Enabled)
  } finally {
    if ($null -ne $logoImage) { $logoImage.Dispose() }
    $dialog.Dispose()
    if ($null -ne $consent.Font) { $consent.Font.Dispose() }
  }
}

# ---- Installed desktop release --------------------------------------------------------------

function Get-InstallRoot {
  $base = [Environment]::GetEnvironmentVariable('LOCALAPPDATA')
  if ([string]::IsNullOrEmpty($base) -or $base -cnotmatch '^[A-Za-z]:\\' -or $base.Contains(';')) {
    throw (New-SetupCodeError 'invalid_install_path')
  }
  return [System.IO.Path]::GetFullPath([System.IO.Path]::Combine($base, 'Varnu\Desktop'))
}

# No part of the path may be a reparse point; missing parts are passed over.
function Assert-LocalPath([string]$Path) {
  $current = [System.IO.Path]::GetFullPath($Path)
  while (-not [string]::IsNullOrEmpty($current)) {
    if ([System.IO.File]::Exists($current) -or [System.IO.Directory]::Exists($current)) {
      if ([System.IO.File]::GetAttributes($current) -band [System.IO.FileAttributes]::ReparsePoint) {
        throw (New-SetupCodeError 'invalid_install_path')
      }
    }
    $current = [System.IO.Path]::GetDirectoryName($current)
  }
}

function Test-InstallSlotId([string]$Id) {
  return ($Id -ceq 'current' -or $Id -ceq 'previous' -or $Id -ceq '-' -or $Id -cmatch $releaseIdPattern)
}

# The active release and the one kept for rollback.
function Get-InstallSelection([string]$Root) {
  $file = [System.IO.Path]::Combine($Root, 'release-state')
  Assert-LocalPath $file
  if (-not [System.IO.File]::Exists($file)) {
    $current = [System.IO.Directory]::Exists([System.IO.Path]::Combine($Root, 'current'))
    $previous = [System.IO.Directory]::Exists([System.IO.Path]::Combine($Root, 'previous'))
    if ($current -and $previous) { return @('current', 'previous') }
    if ($current) { return @('current', '-') }
    if ($previous) { return @('previous', '-') }
    return @('-', '-')
  }
  $bytes = [System.IO.File]::ReadAllBytes($file)
  if ($bytes.Length -gt 67) { throw (New-SetupCodeError 'invalid_install_path') }
  foreach ($byte in $bytes) {
    if ($byte -gt 127) { throw (New-SetupCodeError 'invalid_install_path') }
  }
  $content = [System.Text.Encoding]::ASCII.GetString($bytes)
  if ($content -cnotmatch '^([^ \n]+) ([^ \n]+)\n\z') { throw (New-SetupCodeError 'invalid_install_path') }
  $first = $Matches[1]
  $second = $Matches[2]
  if (-not (Test-InstallSlotId $first) -or -not (Test-InstallSlotId $second)) {
    throw (New-SetupCodeError 'invalid_install_path')
  }
  if ($second -cne '-' -and ($first -ceq '-' -or $first -ceq $second)) {
    throw (New-SetupCodeError 'invalid_install_path')
  }
  return @($first, $second)
}

function Get-InstallReleasePath([string]$Root, [string]$Id) {
  if ($Id -ceq '-') { return $null }
  if ($Id -ceq 'current' -or $Id -ceq 'previous') { return [System.IO.Path]::Combine($Root, $Id) }
  if ($Id -cmatch $releaseIdPattern) { return [System.IO.Path]::Combine($Root, 'releases', $Id) }
  throw (New-SetupCodeError 'invalid_install_path')
}

# Whether the path is the file at Relative inside one of the release slots of the root.
function Test-InstallReleaseEntry([string]$Root, [string]$Path, [string]$Relative) {
  $prefix = $Root.TrimEnd('\') + '\'
  if (-not $Path.StartsWith($prefix, [StringComparison]::OrdinalIgnoreCase)) { return $false }
  $rest = $Path.Substring($prefix.Length)
  $slot = '(current|previous|releases\\[0-9a-f]{32})'
  $pattern = '^' + $slot + '\\' + [regex]::Escape($Relative) + '\z'
  return [regex]::IsMatch($rest, $pattern, [System.Text.RegularExpressions.RegexOptions]'IgnoreCase, CultureInvariant')
}

function Get-DesktopProgram([string]$Root, [string]$Path) {
  if (Test-InstallReleaseEntry $Root $Path 'bin\kivcode-desktop.exe') { return 'HostWindow' }
  if (Test-InstallReleaseEntry $Root $Path 'engine\bin\kivcode.exe') { return 'Engine' }
  return 'Other'
}

function Get-InstallProcesses([string]$Root) {
  $prefix = $Root.TrimEnd('\') + '\'
  $found = New-Object System.Collections.ArrayList
  foreach ($entry in @(Get-CimInstance -ClassName Win32_Process -Property @('ProcessId', 'ExecutablePath'))) {
    $path = [string]$entry.ExecutablePath
    if ($path.StartsWith($prefix, [StringComparison]::OrdinalIgnoreCase)) {
      [void]$found.Add(@{ Id = [int]$entry.ProcessId; Path = $path })
    }
  }
  return , $found
}

function Get-RunningDesktop([string]$Root) {
  $running = New-Object System.Collections.ArrayList
  foreach ($process in (Get-InstallProcesses $Root)) {
    $kind = Get-DesktopProgram $Root $process.Path
    if ($kind -cne 'Other') { [void]$running.Add(@{ Id = $process.Id; Path = $process.Path; Kind = $kind }) }
  }
  return , $running
}

function Get-DesktopBlock([bool]$CloseRequest) {
  if ([string]$config['surface'] -cne 'desktop') { return '' }
  $lock = $null
  $held = New-Object System.Collections.ArrayList
  $keep = $false
  try {
    $root = Get-InstallRoot
    $lockPath = [System.IO.Path]::Combine($root, 'install.lock')
    Assert-LocalPath $root
    Assert-LocalPath $lockPath
    if ([System.IO.File]::Exists($lockPath)) {
      try {
        $lock = New-Object System.IO.FileStream($lockPath, [System.IO.FileMode]::Open,
          [System.IO.FileAccess]::ReadWrite, [System.IO.FileShare]::None)
      } catch {
        $inner = Get-InnerException $_
        $systemCode = $inner.HResult -band 0xFFFF
        if ($inner -is [System.IO.IOException] -and ($systemCode -eq 32 -or $systemCode -eq 33)) {
          throw (New-SetupCodeError 'install_busy')
        }
        throw
      }
    }
    $running = Get-RunningDesktop $root
    if ($running.Count -eq 0) { return '' }
    if (-not $CloseRequest) { return 'app_running' }

    $session = [System.Diagnostics.Process]::GetCurrentProcess().SessionId
    $verified = @{}
    foreach ($program in $running) {
      try {
        $process = [System.Diagnostics.Process]::GetProcessById($program.Id)
      } catch {
        continue
      }
      [void]$held.Add(@{ Process = $process; Kind = $program.Kind })
      $null = $process.Handle
      if ($process.HasExited) { continue }
      $module = $process.MainModule.FileName
      if ($process.SessionId -ne $session -or
        -not [string]::Equals($module, $program.Path, [StringComparison]::OrdinalIgnoreCase) -or
        (Get-DesktopProgram $root $module) -cne $program.Kind) {
        return 'desktop_close_pending'
      }
      $release = [System.IO.Path]::GetDirectoryName([System.IO.Path]::GetDirectoryName($module))
      if ($program.Kind -ceq 'Engine') { $release = [System.IO.Path]::GetDirectoryName($release) }
      if (-not $verified.ContainsKey($release)) {
        if ($null -eq (Read-VerifiedInstallRelease $release $true)) { return 'desktop_close_pending' }
        $verified[$release] = $true
      }
    }
    foreach ($entry in $held) {
      if ($entry.Kind -ceq 'HostWindow' -and -not $entry.Process.HasExited) { [void]$entry.Process.CloseMainWindow() }
    }
    $state.closing = $held
    $state.closeClock = [System.Diagnostics.Stopwatch]::StartNew()
    $keep = $true
    return ''
  } catch {
    $code = Get-SetupErrorCode $_
    if ($code.Length -gt 0) {
      # The busy codes get their line when the result is shown.
      if (-not ($busyCodes -ccontains $code)) { Write-InstallEvent 'return' $code }
      return $code
    }
    return 'desktop_close_pending'
  } finally {
    if ($null -ne $lock) { $lock.Dispose() }
    if (-not $keep) {
      foreach ($entry in $held) { $entry.Process.Dispose() }
    }
  }
}

function Get-DesktopCloseResult {
  $remaining = New-Object System.Collections.ArrayList
  foreach ($entry in $state.closing) {
    if (-not $entry.Process.HasExited) { [void]$remaining.Add($entry) }
  }
  if ($remaining.Count -eq 0) { return '' }
  if ($state.closeClock.ElapsedMilliseconds -lt 5000) { return 'app_running' }
  foreach ($entry in $remaining) {
    if ($entry.Kind -ceq 'HostWindow') { return 'desktop_close_pending' }
  }
  foreach ($program in (Get-RunningDesktop (Get-InstallRoot))) {
    if ($program.Kind -ceq 'HostWindow') { return 'desktop_close_pending' }
  }
  foreach ($entry in $remaining) {
    if (-not $entry.Process.HasExited) {
      try { $entry.Process.Kill() } catch { }
    }
  }
  foreach ($entry in $remaining) {
    if (-not $entry.Process.WaitForExit(1000)) { return 'engine_close_failed' }
  }
  return ''
}

function Wait-DesktopClose {
  try {
    $reason = [string](Get-DesktopCloseResult)
  } catch {
    $reason = 'engine_close_failed'
  }
  if ($reason -ceq 'app_running') { return }
  $ui.timer.Stop()
  foreach ($entry in $state.closing) { $entry.Process.Dispose() }
  $state.closing = $null
  $state.closeClock = $null
  $state.busy = $false
  if ($reason.Length -gt 0) {
    $state.code = $reason
    Finish-Setup
  } else {
    Resume-Setup
  }
}

# The digest list: name to SHA-256, in ASCII lines of 64 hex digits, two blanks and a name.
function Read-InstallManifest([string]$Path) {
  $bytes = [System.IO.File]::ReadAllBytes($Path)
  foreach ($byte in $bytes) {
    if ($byte -gt 127) { throw (New-SetupCodeError 'release_integrity_unconfirmed') }
  }
  $content = [System.Text.Encoding]::ASCII.GetString($bytes)
  $lines = $content.Split([char]10)
  $count = $lines.Length
  if ($count -gt 0 -and $lines[$count - 1].Length -eq 0) { $count-- }
  $entries = New-Object 'System.Collections.Generic.Dictionary[string,string]' ([StringComparer]::Ordinal)
  for ($i = 0; $i -lt $count; $i++) {
    $line = $lines[$i]
    if ($line -cnotmatch '^([0-9a-f]{64})  (.+)\z') { throw (New-SetupCodeError 'release_integrity_unconfirmed') }
    $digest = $Matches[1]
    $name = $Matches[2]
    if ($name -cmatch '^[/\\: ]' -or $name -cmatch '[\\:\x00-\x1F\x7F]') { throw (New-SetupCodeError 'release_integrity_unconfirmed') }
    foreach ($segment in $name.Split('/')) {
      if ($segment.Length -eq 0 -or $segment -ceq '.' -or $segment -ceq '..' -or $segment.EndsWith('.') -or $segment.EndsWith(' ')) {
        throw (New-SetupCodeError 'release_integrity_unconfirmed')
      }
    }
    if ($entries.ContainsKey($name)) { throw (New-SetupCodeError 'release_integrity_unconfirmed') }
    $entries[$name] = $digest
  }
  return , $entries
}

function Get-FileSha256($Stream) {
  $hasher = [System.Security.Cryptography.SHA256]::Create()
  try {
    $Stream.Position = 0
    return ([BitConverter]::ToString($hasher.ComputeHash($Stream)).Replace('-', '').ToLowerInvariant())
  } finally {
    $hasher.Dispose()
  }
}

# Every file under the directory, by its name relative to it with "/" between segments.
function Get-InstallFiles([string]$Directory) {
  $files = New-Object System.Collections.ArrayList
  $pending = New-Object System.Collections.Stack
  $pending.Push((New-Object System.IO.DirectoryInfo($Directory)))
  $rootLength = (New-Object System.IO.DirectoryInfo($Directory)).FullName.TrimEnd('\').Length + 1
  while ($pending.Count -gt 0) {
    $folder = $pending.Pop()
    foreach ($item in $folder.GetFileSystemInfos()) {
      if ($item.Attributes -band [System.IO.FileAttributes]::ReparsePoint) {
        throw (New-SetupCodeError 'release_integrity_unconfirmed')
      }
      if ($item -is [System.IO.DirectoryInfo]) {
        $pending.Push($item)
      } else {
        [void]$files.Add(@{ Name = $item.FullName.Substring($rootLength).Replace('\', '/'); Path = $item.FullName })
      }
    }
  }
  return , $files
}

function Assert-InstallListedFiles([string]$Directory, [string[]]$Required) {
  $list = [System.IO.Path]::Combine($Directory, 'SHA256SUMS')
  Assert-LocalPath $Directory
  Assert-LocalPath $list
  if (-not [System.IO.File]::Exists($list)) { throw (New-SetupCodeError 'release_integrity_unconfirmed') }
  $entries = Read-InstallManifest $list
  foreach ($name in $Required) {
    if (-not $entries.ContainsKey($name)) { throw (New-SetupCodeError 'release_integrity_unconfirmed') }
  }
  $files = New-Object System.Collections.ArrayList
  foreach ($file in (Get-InstallFiles $Directory)) {
    if ($file.Name -cne 'SHA256SUMS') { [void]$files.Add($file) }
  }
  if ($files.Count -ne $entries.Count) { throw (New-SetupCodeError 'release_integrity_unconfirmed') }
  foreach ($file in $files) {
    if (-not $entries.ContainsKey($file.Name)) { throw (New-SetupCodeError 'release_integrity_unconfirmed') }
    $stream = Open-SharedRead $file.Path
    try {
      $digest = Get-FileSha256 $stream
    } finally {
      $stream.Dispose()
    }
    if (-not [string]::Equals($digest, $entries[$file.Name], [StringComparison]::OrdinalIgnoreCase)) {
      throw (New-SetupCodeError 'release_integrity_unconfirmed')
    }
  }
  return , $entries
}

function Assert-DesktopPackage([string]$Directory) {
  $entries = Assert-InstallListedFiles $Directory $hostFiles
  [void](Assert-InstallListedFiles ([System.IO.Path]::Combine($Directory, 'engine')) @('bin/kivcode.exe'))
  $package = ConvertFrom-SetupJson ([System.IO.File]::ReadAllText([System.IO.Path]::Combine($Directory, 'package.json'), [System.Text.Encoding]::UTF8))
  $name = Get-Entry $package 'name'
  $version = Get-Entry $package 'version'
  if ($name -isnot [string] -or $name -cne '@varnu/desktop-win32-x64' -or $version -isnot [string] -or
    $version -cnotmatch '^[0-9]+\.[0-9]+\.[0-9]+\z') {
    throw (New-SetupCodeError 'candidate_release_unavailable')
  }
  return @{ Version = $version; Files = $entries }
}

# Holds every program of the release open while checking it, and hashes the host through its
# held handle, so nothing is swapped between the check and the digest.
function Assert-DesktopEngine([string]$Directory) {
  $held = New-Object System.Collections.ArrayList
  try {
    $hostPath = [System.IO.Path]::Combine($Directory, 'bin\kivcode-desktop.exe')
    $hostStream = $null
    foreach ($file in (Get-InstallFiles $Directory)) {
      $extension = [System.IO.Path]::GetExtension($file.Path)
      if (-not (@('.exe', '.dll', '.ps1') -contains $extension)) { continue }
      Assert-LocalPath $file.Path
      $stream = New-Object System.IO.FileStream($file.Path, [System.IO.FileMode]::Open, [System.IO.FileAccess]::Read, [System.IO.FileShare]::Read)
      [void]$held.Add($stream)
      if (-not (Test-KivPublisher $file.Path)) { throw (New-SetupCodeError 'signature_unverified') }
      if ([string]::Equals($file.Path, $hostPath, [StringComparison]::OrdinalIgnoreCase)) { $hostStream = $stream }
    }
    if ($null -eq $hostStream) { throw (New-SetupCodeError 'release_integrity_unconfirmed') }
    return (Get-FileSha256 $hostStream)
  } finally {
    foreach ($stream in $held) { $stream.Dispose() }
  }
}

function Read-VerifiedInstallRelease([string]$Path, [bool]$Installed) {
  if ([string]::IsNullOrEmpty($Path)) { return $null }
  try {
    $directory = (New-Object System.IO.DirectoryInfo($Path)).FullName
    $package = Assert-DesktopPackage $directory
    $sha = Assert-DesktopEngine $directory
    return [pscustomobject]@{ Path = $directory; Version = $package.Version; Files = $package.Files; ExecutableSha256 = $sha }
  } catch {
    if (-not $Installed) { throw }
    Write-InstallEvent 'verify' 'installed_release_unverified'
    return $null
  }
}

function Get-InstallFloorReason($Release) {
  if ($null -eq $Release) { return 'inactive_release' }
  $name = 'Software\Microsoft\Windows\CurrentVersion\Uninstall\' + [string]$config['registration']
  $key = [Microsoft.Win32.Registry]::CurrentUser.OpenSubKey($name, $false)
  if ($null -eq $key) { return 'registration_mismatch' }
  try {
    if (-not ($key.GetValueNames() -contains 'DisplayVersion')) { return 'registration_mismatch' }
    if ($key.GetValueKind('DisplayVersion') -ne [Microsoft.Win32.RegistryValueKind]::String) { return 'registration_mismatch' }
    $value = $key.GetValue('DisplayVersion', $null, [Microsoft.Win32.RegistryValueOptions]::DoNotExpandEnvironmentNames)
    if ($value -isnot [string] -or $value -cnotmatch $versionPattern -or $value -cne $Release.Version) {
      return 'registration_mismatch'
    }
  } finally {
    $key.Dispose()
  }
  return 'older_release'
}

function Get-SetupFloorReason {
  try {
    $root = Get-InstallRoot
    Assert-LocalPath $root
    $selection = Get-InstallSelection $root
    $release = $null
    if ($selection[0] -cne '-') {
      $release = Read-VerifiedInstallRelease (Get-InstallReleasePath $root $selection[0]) $true
    }
    return (Get-InstallFloorReason $release)
  } catch {
    $code = Get-SetupErrorCode $_
    if ($code.Length -gt 0) { Write-InstallEvent 'return' $code }
    Write-InstallEvent 'verify' 'inactive_release'
    return 'inactive_release'
  }
}

# ---- Start ----------------------------------------------------------------------------------

Add-Type -AssemblyName System.Windows.Forms
Add-Type -AssemblyName System.Drawing
Add-Type -AssemblyName System.Web.Extensions

$config = ConvertFrom-SetupJson ([System.Text.Encoding]::UTF8.GetString([Convert]::FromBase64String($configBase64)))
$run = @{
  language = Get-SetupLanguage
  exe = [Environment]::GetEnvironmentVariable('KIV_CODE_SETUP_EXE')
  dark = Get-SetupDark
  output = [Console]::OpenStandardOutput()
}
$run.style = $styles.light
if ($run.dark) { $run.style = $styles.dark }
$consentText = $config['documents']['labels'][$run.language]

# The working text table: the language's labels, then its release messages.
$text = New-Object 'System.Collections.Generic.Dictionary[string,object]' ([StringComparer]::Ordinal)
foreach ($entry in $labels[$run.language].GetEnumerator()) { $text[[string]$entry.Key] = [string]$entry.Value }
foreach ($entry in (Get-InstallReleaseMessages).GetEnumerator()) { $text[[string]$entry.Key] = [string]$entry.Value }
$text['proxy'] = $text['proxy'] -f ([Uri][string]$config['manifest']).Host
$text['restricted'] = $text['restricted'] -f ([Uri][string]$config['download_url']).Host

$run.verdict = 'signature_unverified'
if (Test-KivPublisher $run.exe) { $run.verdict = 'bootstrap' }

Initialize-SetupDisplay
$run.family = [System.Drawing.SystemFonts]::MessageBoxFont.FontFamily.Name
if ($run.language -ceq 'ko') { $run.family = 'Malgun Gothic' }

$ui = @{ layout = New-Object System.Collections.ArrayList; icons = New-Object System.Collections.ArrayList }
$ui.artIcon = [SetupNative]::LoadIcon($run.exe, 256)
$ui.art = $ui.artIcon.ToBitmap()

$state = @{
  closing = $null; closeClock = $null; awaitingDownload = $false; accepted = $false; cancelled = $false
  busy = $false; success = $false; pending = $null; log = ''; code = ''; finished = $false; logReadFailed = $false
}

New-SetupWindow
$ui.timer = New-Object System.Windows.Forms.Timer
$ui.timer.Interval = 150
$ui.timer.add_Tick({ Invoke-SetupHandler { Invoke-SetupTick } })
$ui.form.add_Shown({ Invoke-SetupHandler { Start-Setup } })
$ui.form.add_FormClosing({ param($source, $e) if ($state.busy) { $e.Cancel = $true } })
$ui.primary.add_Click({ Invoke-SetupHandler { Invoke-SetupPrimary } })
$ui.close.add_Click({ $ui.form.Close() })
$ui.logLink.add_LinkClicked({ Invoke-SetupHandler { Open-SetupLog } })
$ui.downloadLink.add_LinkClicked({ Open-SetupPage ([string]$ui.downloadLink.Tag) })

Show-SetupWindow

$ui.timer.Dispose()
if ($null -ne $ui.logo.Image) { $ui.logo.Image.Dispose() }
$ui.form.Dispose()
foreach ($icon in $ui.icons) { $icon.Dispose() }
$ui.art.Dispose()
$ui.artIcon.Dispose()
[Environment]::Exit((Get-DialogExit))
