# The consent window: the required documents with their boxes, the links, and the notices
# window.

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
